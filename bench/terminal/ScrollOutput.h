#pragma once

// Scroll-heavy terminal output for the benchmarks: coloured `ls -R`
// listings, prose and source code lines, the same bytes on every run; and
// text in a new colour every word.
#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace kestrow::bench {

struct Lcg {
    uint64_t s = 0x2545F4914F6CDD1Dull;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

inline const char *const Words[] = {"src", "include", "build", "test", "docs", "assets", "lib", "main", "terminal",
                                    "engine", "view", "core", "scroll", "render", "glyph", "palette", "session",
                                    "widget", "buffer", "cache", "index", "config", "module", "parser"};
inline const char *const Extensions[] = {".cpp", ".h", ".txt", ".md", ".json", ".png", ".sh", ".o", ".tar.gz", ""};
inline const char *const Colours[] = {"01;34", "01;32", "00", "01;36", "01;35", "00;33", "01;31"};

inline const char *const Licence[] = {
    "Permission is hereby granted, free of charge, to any person obtaining a copy of this software and",
    "associated documentation files, to deal in the software without restriction, including without",
    "limitation the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell",
    "copies of the software, and to permit persons to whom the software is furnished to do so, subject",
    "to the following conditions: the above notice and this permission notice shall be included in all",
    "copies or substantial portions of the software. THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT",
    "WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF",
};

inline const char *const Source[] = {
    "#include <algorithm>",
    "namespace kestrow {",
    "    for (int r = 0; r < rows; ++r) {",
    "        const TerminalCell *cells = grid.row(r);",
    "        if (cells[c].width == 0 && c > 0)",
    "            cells[c - 1] = TerminalCell{0, attr, 1, 0};",
    "    }",
    "    return std::clamp(value, 0, limit - 1); // keep it on screen",
    "}",
    "",
};

inline QByteArray makeOutput(size_t target)
{
    QByteArray out;
    out.reserve(qsizetype(target + 4096));
    Lcg rng;
    while (size_t(out.size()) < target) {
        switch (rng.below(3)) {
        case 0: { // ls -R
            out += "./";
            for (uint32_t d = 0, n = 1 + rng.below(4); d < n; ++d) {
                out += Words[rng.below(24)];
                out += '/';
            }
            out += ":\r\n";
            for (uint32_t l = 0, lines = 2 + rng.below(6); l < lines; ++l) {
                int width = 0;
                while (width < 150) {
                    QByteArray name = Words[rng.below(24)];
                    name += '_';
                    name += QByteArray::number(rng.below(1000));
                    name += Extensions[rng.below(10)];
                    out += "\x1b[";
                    out += Colours[rng.below(7)];
                    out += 'm';
                    out += name;
                    out += "\x1b[0m  ";
                    width += int(name.size()) + 2;
                }
                out += "\r\n";
            }
            out += "\r\n";
            break;
        }
        case 1:
            for (const char *line : Licence) {
                out += line;
                out += "\r\n";
            }
            break;
        default:
            for (uint32_t l = 0, n = 5 + rng.below(10); l < n; ++l) {
                out += Source[rng.below(10)];
                out += "\r\n";
            }
            break;
        }
    }
    return out;
}

// Coloured text as `ls --color`, compilers and `git log` write it: words in
// 256-colour and truecolour foregrounds, some bold, lines of 60–159 columns.
inline QByteArray makeColouredText(qint64 bytes)
{
    QByteArray out;
    out.reserve(bytes + 4096);
    quint32 seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    while (out.size() < bytes) {
        const int width = 60 + int(next() % 100);
        int col = 0;
        while (col < width) {
            const int word = 1 + int(next() % 12);
            switch (next() % 4) {
            case 0:
                out += "\x1b[38;5;" + QByteArray::number(next() % 256) + 'm';
                break;
            case 1:
                out += "\x1b[38;2;" + QByteArray::number(next() % 256) + ';' + QByteArray::number(next() % 256) + ';'
                    + QByteArray::number(next() % 256) + 'm';
                break;
            case 2:
                out += "\x1b[1;3" + QByteArray::number(next() % 8) + 'm';
                break;
            default:
                out += "\x1b[0m";
            }
            for (int i = 0; i < word && col < width; ++i, ++col)
                out += char('a' + next() % 26);
            if (col < width) {
                out += ' ';
                ++col;
            }
        }
        out += "\x1b[0m\r\n";
    }
    return out;
}

} // namespace kestrow::bench
