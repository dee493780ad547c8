import QtQuick

// Decorative backdrop: a dark vertical gradient with three soft orbs. Takes no input.
Rectangle {
    gradient: Gradient {
        GradientStop { position: 0; color: "#0C0C11" }
        GradientStop { position: 1; color: "#050505" }
    }
    Accessible.ignored: true
    GlowCircle {
        x: -width * 0.35; y: -height * 0.4
        width: 560; height: 560
        color: QuillmarkTheme.gold; strength: 0.10
    }
    GlowCircle {
        x: parent.width - width * 0.6; y: parent.height * 0.25
        width: 520; height: 520
        color: QuillmarkTheme.error; strength: 0.10
    }
    GlowCircle {
        x: parent.width * 0.2; y: parent.height - height * 0.45
        width: 600; height: 600
        color: "#495A7A"; strength: 0.10
    }
}
