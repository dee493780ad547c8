pragma Singleton
import QtQuick

// The one dark theme every view uses: palette, text roles, control shapes and tone colours.
QtObject {
    id: theme

    // Brand palette.
    readonly property color pageBackground: "#050505"
    readonly property color gold: "#D0B06A"
    readonly property color textOnGold: "#1F1A12"
    readonly property color accentGold: "#E7C46A"
    readonly property color secondary: "#C9A96E"
    readonly property color mainText: "#F5F0E6"
    readonly property color secondaryText: "#D1C7B6"
    readonly property color mutedText: "#8F8A7E"
    readonly property color error: "#8B4A52"
    readonly property color textOnError: "#F5F0E6"
    readonly property color surface: "#0F101C"
    readonly property color panel: "#161925"
    readonly property color icon: "#D1C7B6"
    readonly property color stopped: "#D8F3EC"
    readonly property color darkButton: "#1C1F28"
    readonly property color recordRed: "#E53935"

    readonly property string fontFamily: "Signika"
    readonly property string iconFamily: "Material Icons"

    // `hex` at opacity `a`.
    function alpha(hex, a) {
        const v = parseInt(String(hex).slice(1, 7), 16)
        return Qt.rgba(((v >> 16) & 255) / 255, ((v >> 8) & 255) / 255, (v & 255) / 255, a)
    }

    // Text roles: size, weight, colour, line height.
    readonly property var bodyLarge: ({ size: 16, weight: Font.Normal, color: mainText, lineHeight: 1.45 })
    readonly property var bodyMedium: ({ size: 15, weight: Font.Normal, color: secondaryText, lineHeight: 1.45 })
    readonly property var bodySmall: ({ size: 13, weight: Font.Normal, color: mutedText, lineHeight: 1.4 })
    readonly property var titleLarge: ({ size: 18, weight: Font.Bold, color: mainText, lineHeight: 1.0 })
    readonly property var titleMedium: ({ size: 16, weight: Font.DemiBold, color: mainText, lineHeight: 1.0 })
    readonly property var titleSmall: ({ size: 14, weight: Font.DemiBold, color: secondaryText, lineHeight: 1.0 })
    readonly property var labelLarge: ({ size: 14, weight: Font.Bold, color: mainText, lineHeight: 1.0 })
    readonly property var labelMedium: ({ size: 12, weight: Font.DemiBold, color: mutedText, lineHeight: 1.0 })
    readonly property var labelSmall: ({ size: 11, weight: Font.DemiBold, color: mutedText, lineHeight: 1.0 })
    readonly property var headlineMedium: ({ size: 24, weight: Font.Bold, color: mainText, lineHeight: 1.0 })
    readonly property var headlineSmall: ({ size: 20, weight: Font.Bold, color: mainText, lineHeight: 1.0 })
    readonly property var displayLarge: ({ size: 42, weight: Font.Bold, color: mainText, lineHeight: 1.05 })
    readonly property var displayMedium: ({ size: 34, weight: Font.Bold, color: mainText, lineHeight: 1.1 })

    // Buttons.
    readonly property int buttonRadius: 18
    readonly property int textButtonRadius: 16
    readonly property int buttonTextSize: 15
    readonly property color disabledFill: alpha("#FFFFFF", 0.08)
    readonly property color disabledText: alpha("#8F8A7E", 0.70)
    readonly property color outline: alpha("#FFFFFF", 0.16)

    // Cards, inputs, progress, dividers.
    readonly property int cardRadius: 30
    readonly property int inputRadius: 20
    readonly property real inputLineWidth: 1.1
    readonly property color inputFill: alpha("#000000", 0.36)
    readonly property color inputOutline: alpha("#FFFFFF", 0.10)
    readonly property color inputFocused: alpha("#D0B06A", 0.75)
    readonly property color inputError: alpha("#8B4A52", 0.85)
    readonly property color inputFocusedError: alpha("#8B4A52", 0.95)
    readonly property color progressTrack: alpha("#FFFFFF", 0.08)
    readonly property color splash: alpha("#D0B06A", 0.12)
    readonly property color highlight: alpha("#D0B06A", 0.06)
    readonly property color divider: alpha("#FFFFFF", 0.08)
    readonly property color focusRing: accentGold

    // The outline of an input field drawn in `c`.
    function inputBorder(c) {
        return { radius: inputRadius, width: inputLineWidth, color: c }
    }

    // Tones, in order: neutral, info, success, warning, error.
    readonly property int toneNeutral: 0
    readonly property int toneInfo: 1
    readonly property int toneSuccess: 2
    readonly property int toneWarning: 3
    readonly property int toneError: 4
    readonly property var toneTable: [
        { background: alpha("#FFFFFF", 0.04), border: alpha("#FFFFFF", 0.10), foreground: alpha("#D1C7B6", 1) },
        { background: alpha("#495A7A", 0.18), border: alpha("#495A7A", 0.38), foreground: alpha("#F5F0E6", 1) },
        { background: alpha("#4A6B6F", 0.18), border: alpha("#4A6B6F", 0.40), foreground: alpha("#D8F3EC", 1) },
        { background: alpha("#3D3A1A", 0.88), border: alpha("#E8D86E", 0.24), foreground: alpha("#E8D86E", 1) },
        { background: alpha("#8B4A52", 0.20), border: alpha("#8B4A52", 0.44), foreground: alpha("#F4D5D9", 1) }
    ]
    function toneColors(tone) {
        return toneTable[(tone >= 0 && tone < toneTable.length) ? tone : 0]
    }

    // Material icon code points.
    readonly property string iconRecord: "\ue061"
    readonly property string iconPause: "\ue034"
    readonly property string iconPlay: "\ue037"
    readonly property string iconStop: "\ue047"
    readonly property string iconCloudUpload: "\ue2c3"
    readonly property string iconRefresh: "\ue5d5"
    readonly property string iconUpload: "\ue2c3"
    readonly property string iconOpenInNew: "\ue89e"
    readonly property string iconClose: "\ue5cd"
    readonly property string iconSettings: "\ue8b8"
    readonly property string iconScreenShare: "\ue0e2"
    readonly property string iconUpdate: "\ue923"
    readonly property string iconDownload: "\ue2c4"
    readonly property string iconBrowser: "\ue89d"
    readonly property string iconError: "\ue000"
    readonly property string iconApps: "\ue5c3"

    readonly property string assetBase: "qrc:/qt/qml/Quillmark/Recorder/assets/"
    readonly property url logo: assetBase + "branding/quillmark-logo.png"

    // Bundled fonts; loading them registers the families above.
    readonly property list<QtObject> fonts: [
        FontLoader { source: theme.assetBase + "fonts/Signika-Regular.ttf" },
        FontLoader { source: theme.assetBase + "fonts/Signika-Medium.ttf" },
        FontLoader { source: theme.assetBase + "fonts/Signika-SemiBold.ttf" },
        FontLoader { source: theme.assetBase + "fonts/Signika-Bold.ttf" },
        FontLoader { source: theme.assetBase + "fonts/MaterialIcons-Regular.ttf" }
    ]
}
