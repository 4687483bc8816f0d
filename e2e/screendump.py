"""Reading the graphics screendumps the runner keeps (PNG, as qemu.ppm_to_png writes them)
and finding the text grid on them: checks that the picture shows what the serial copy shows."""

import struct
import zlib

# The graphics console's glyph cell.
CELL_WIDTH, CELL_HEIGHT = 8, 19
BLACK = (0, 0, 0)


class Picture:
    def __init__(self, path):
        data = open(path, "rb").read()
        if data[:8] != b"\x89PNG\r\n\x1a\n":
            raise ValueError(f"{path}: not a PNG")
        pos, idat = 8, b""
        self.width = self.height = 0
        while pos < len(data):
            length, kind = struct.unpack(">I4s", data[pos:pos + 8])
            body = data[pos + 8:pos + 8 + length]
            if kind == b"IHDR":
                self.width, self.height, depth, colour = struct.unpack(">IIBB", body[:10])
                if (depth, colour) != (8, 2):
                    raise ValueError(f"{path}: only 8-bit RGB pictures are read")
            elif kind == b"IDAT":
                idat += body
            pos += 12 + length
        raw = zlib.decompress(idat)
        stride = self.width * 3 + 1
        if any(raw[y * stride] != 0 for y in range(self.height)):
            raise ValueError(f"{path}: filtered rows are not read")
        self.rows = [raw[y * stride + 1:(y + 1) * stride] for y in range(self.height)]

    def pixel(self, x, y):
        return tuple(self.rows[y][3 * x:3 * x + 3])


class TextGrid:
    """Where the graphics console draws a text cell: it centres a grid of Columns x Rows cells on
    the resolution it laid its text out for (the GPU's start resolution), whatever mode the
    display is in now."""

    def __init__(self, layout_resolution, columns, rows):
        width, height = layout_resolution
        self.left = (width - columns * CELL_WIDTH) // 2
        self.top = (height - rows * CELL_HEIGHT) // 2

    def cell(self, column, row):
        """The cell's pixel rectangle (x0, y0, x1, y1), end exclusive."""
        x, y = self.left + column * CELL_WIDTH, self.top + row * CELL_HEIGHT
        return x, y, x + CELL_WIDTH, y + CELL_HEIGHT


def cell_colours(picture, rect):
    x0, y0, x1, y1 = rect
    return {picture.pixel(x, y) for y in range(y0, y1) for x in range(x0, x1)}


def inside(picture, rect):
    x0, y0, x1, y1 = rect
    return x0 >= 0 and y0 >= 0 and x1 <= picture.width and y1 <= picture.height
