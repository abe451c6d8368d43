#include "terminal/TerminalPalette.h"

#include "vt/TerminalView.h"

#include <QApplication>
#include <QPalette>

namespace kestrow {

namespace {

constexpr RGB hex(uint32_t v)
{
    return RGB{uint8_t(v >> 16), uint8_t((v >> 8) & 0xff), uint8_t(v & 0xff)};
}

std::array<RGB, 16> ansiOf(std::initializer_list<uint32_t> values)
{
    std::array<RGB, 16> out{};
    size_t i = 0;
    for (uint32_t v : values)
        out[i++] = hex(v);
    // Palettes with eight distinct colours repeat them as the bright ones.
    if (i == 8) {
        for (size_t j = 0; j < 8; ++j)
            out[8 + j] = out[j];
    }
    return out;
}

std::vector<TerminalPalette> makeBuiltIn()
{
    using Mode = TerminalPalette::Mode;
    const auto classic = ansiOf({0x000000, 0xc23621, 0x25bc24, 0xadad27, 0x492ee1, 0xd338d3, 0x33bbc8, 0xcbcccd,
                                     0x818383, 0xfc391f, 0x31e722, 0xeaec23, 0x5833ff, 0xf935f8, 0x14f0f0, 0xe9ebeb});
    const auto solarized = ansiOf({0x073642, 0xdc322f, 0x859900, 0xb58900, 0x268bd2, 0xd33682, 0x2aa198, 0xeee8d5,
                                   0x002b36, 0xcb4b16, 0x586e75, 0x657b83, 0x839496, 0x6c71c4, 0x93a1a1, 0xfdf6e3});
    const auto oneHalfDark = ansiOf({0x282c34, 0xe06c75, 0x98c379, 0xe5c07b, 0x61afef, 0xc678dd, 0x56b6c2, 0xdcdfe4});
    const auto githubDark = ansiOf({0x484f58, 0xff7b72, 0x3fb950, 0xd29922, 0x58a6ff, 0xbc8cff, 0x39c5cf, 0xb1bac4,
                                    0x6e7681, 0xffa198, 0x56d364, 0xe3b341, 0x79c0ff, 0xd2a8ff, 0x56d4dd, 0xffffff});
    const auto oneHalfLight = ansiOf({0x383a42, 0xe45649, 0x50a14f, 0xc18401, 0x0184bc, 0xa626a4, 0x0997b3, 0xfafafa});
    const auto githubLight = ansiOf({0x24292f, 0xcf222e, 0x116329, 0x4d2d00, 0x0969da, 0x8250df, 0x1b7c83, 0x6e7781,
                                     0x57606a, 0xa40e26, 0x1a7f37, 0x633c01, 0x218bff, 0xa475f9, 0x3192aa, 0x8c959f});
    auto palette = [](const char *id, const char *name, Mode mode, const std::array<RGB, 16> &ansi, uint32_t fg,
                      uint32_t bg) {
        return TerminalPalette{QString::fromLatin1(id), QString::fromLatin1(name), mode, ansi, hex(fg), hex(bg),
                               std::nullopt};
    };
    return {
        palette("classic-dark", "Classic Dark", Mode::dark, classic, 0xe6e6e6, 0x141414),
        palette("solarized-dark", "Solarized Dark", Mode::dark, solarized, 0x839496, 0x002b36),
        palette("one-half-dark", "One Half Dark", Mode::dark, oneHalfDark, 0xdcdfe4, 0x282c34),
        palette("github-dark", "GitHub Dark", Mode::dark, githubDark, 0xe6edf3, 0x0d1117),
        palette("one-half-light", "One Half Light", Mode::light, oneHalfLight, 0x383a42, 0xfafafa),
        palette("solarized-light", "Solarized Light", Mode::light, solarized, 0x657b83, 0xfdf6e3),
        palette("github-light", "GitHub Light", Mode::light, githubLight, 0x1f2328, 0xffffff),
        palette("classic-basic", "Classic Basic", Mode::light, classic, 0x000000, 0xffffff),
    };
}

// The classic palettes were stored under other ids before; a stored id of
// theirs stands for the renamed palette.
QString currentId(const QString &storedId)
{
    if (storedId == QLatin1String("terminal-app"))
        return QStringLiteral("classic-dark");
    if (storedId == QLatin1String("terminal-app-basic"))
        return QStringLiteral("classic-basic");
    return storedId;
}

} // namespace

QString modeRawValue(TerminalPalette::Mode mode)
{
    return mode == TerminalPalette::Mode::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

const std::vector<TerminalPalette> &TerminalPalette::builtIn()
{
    static const std::vector<TerminalPalette> palettes = makeBuiltIn();
    return palettes;
}

std::vector<TerminalPalette> TerminalPalette::palettes(Mode mode)
{
    std::vector<TerminalPalette> out;
    for (const TerminalPalette &p : builtIn()) {
        if (p.mode == mode)
            out.push_back(p);
    }
    return out;
}

const TerminalPalette &TerminalPalette::resolve(Mode mode, const std::optional<QString> &storedId)
{
    const std::vector<TerminalPalette> &all = builtIn();
    if (storedId) {
        const QString id = currentId(*storedId);
        for (const TerminalPalette &p : all) {
            if (p.id == id && p.mode == mode)
                return p;
        }
    }
    const QString fallback = mode == Mode::dark ? QStringLiteral("classic-dark") : QStringLiteral("one-half-light");
    for (const TerminalPalette &p : all) {
        if (p.id == fallback)
            return p;
    }
    return all.front();
}

QColor TerminalPalette::engineColor(RGB rgb)
{
    return QColor(QRgba64::fromRgba64(quint16(rgb.r * 257), quint16(rgb.g * 257), quint16(rgb.b * 257), 65535));
}

void TerminalPalette::apply(const TerminalPalette &palette, TerminalView *view)
{
    if (!view)
        return;
    TerminalColors colors = view->colors();
    for (size_t i = 0; i < palette.ansi.size(); ++i)
        colors.ansi[i] = engineColor(palette.ansi[i]).rgb();
    colors.foreground = engineColor(palette.foreground).rgb();
    colors.background = engineColor(palette.background).rgb();
    colors.cursor = engineColor(palette.cursor.value_or(palette.foreground)).rgb();
    // The view keeps each character's own foreground inside a selection and
    // only paints the selection background.
    colors.selection = QApplication::palette().color(QPalette::Active, QPalette::Highlight).rgb();
    // One assignment, so the view repaints once.
    view->setColors(colors);
    // The margin around the terminal is painted in its background too. Only
    // the margin: the view repaints itself, and the container's whole area
    // would paint the view's frame and scroll bar again for nothing.
    if (QWidget *container = view->parentWidget())
        container->update(QRegion(container->rect()) - view->geometry());
}

} // namespace kestrow
