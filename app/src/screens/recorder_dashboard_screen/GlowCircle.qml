import QtQuick

// A soft radial glow drawn with a plain gradient, so it shows on every renderer (no shader
// effect needed).
Canvas {
    id: glow
    property color color: "white"
    property real strength: 0.3
    onColorChanged: requestPaint()
    onStrengthChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const r = Math.min(width, height) / 2
        const g = ctx.createRadialGradient(width / 2, height / 2, 0, width / 2, height / 2, r)
        g.addColorStop(0, Qt.rgba(color.r, color.g, color.b, strength))
        g.addColorStop(0.55, Qt.rgba(color.r, color.g, color.b, strength * 0.6))
        g.addColorStop(1, Qt.rgba(color.r, color.g, color.b, 0))
        ctx.fillStyle = g
        ctx.fillRect(0, 0, width, height)
    }
}
