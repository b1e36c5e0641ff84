#!/usr/bin/python3
"""Draw Orbin's built-in pictures and write them into resources/.

Run by developers only (the build uses the files this writes, it never runs
this script):

    tools/make-pictures.py

Needs Debian's python3-pil (apt-get install python3-pil) and the DejaVu font
from fonts-dejavu-core. The output is deterministic: running it twice gives
the same files.

Pictures written:
    background.bmp      1024 x 768, 256-colour palette, lock-screen background
    padlock.png         10 x 12, padlock for the Logout button caption
    question.png        34 x 34, 16 colours, question mark in a speech balloon
    tick.png            18 x 18, green tick
    tick-disabled.png   18 x 18, the tick greyed out
    cross.png           18 x 18, red cross
    cross-disabled.png  18 x 18, the cross greyed out
"""

import math
import os
import sys

try:
    from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont
except ImportError:
    sys.exit("make-pictures: needs Pillow (Debian: apt-get install python3-pil)")

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "resources")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

try:
    DITHER_FS = Image.Dither.FLOYDSTEINBERG
    DITHER_NONE = Image.Dither.NONE
    Q_MEDIANCUT = Image.Quantize.MEDIANCUT
    Q_FASTOCTREE = Image.Quantize.FASTOCTREE
    RS_BOX = Image.Resampling.BOX
except AttributeError:  # Pillow older than 9.1
    DITHER_FS = Image.FLOYDSTEINBERG
    DITHER_NONE = Image.NONE
    Q_MEDIANCUT = Image.MEDIANCUT
    Q_FASTOCTREE = Image.FASTOCTREE
    RS_BOX = Image.BOX


# ---------------------------------------------------------------- helpers

def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def smoothstep(e0, e1, v):
    t = clamp((v - e0) / (e1 - e0))
    return t * t * (3.0 - 2.0 * t)


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def hex_rgb(s):
    s = s.lstrip("#")
    return tuple(int(s[i:i + 2], 16) for i in (0, 2, 4))


def supersampled_mask(size, scale, draw_fn):
    """Draw white-on-black at size*scale with draw_fn(draw, s), box-downsample to an L mask."""
    w, h = size
    big = Image.new("L", (w * scale, h * scale), 0)
    draw_fn(ImageDraw.Draw(big), scale)
    return big.resize((w, h), RS_BOX)


def erode(mask, radius):
    """Shrink a mask by radius pixels (MinFilter needs an odd size)."""
    return mask.filter(ImageFilter.MinFilter(2 * radius + 1))


def vertical_gradient(size, top, bottom):
    w, h = size
    img = Image.new("RGB", size)
    px = img.load()
    for y in range(h):
        c = mix(top, bottom, y / max(1, h - 1))
        c = tuple(int(round(v)) for v in c)
        for x in range(w):
            px[x, y] = c
    return img


def fill_layer(fill, mask):
    """fill: an RGB image or an (r,g,b) tuple; mask: L image. Returns RGBA."""
    if isinstance(fill, tuple):
        fill = Image.new("RGB", mask.size, fill)
    img = fill.convert("RGBA")
    img.putalpha(mask)
    return img


# ------------------------------------------------------------ background

BG_W, BG_H = 1024, 768


def background():
    W, H = BG_W, BG_H
    top_left = hex_rgb("#07111f")
    mid = hex_rgb("#0b2a40")
    bottom_right = hex_rgb("#0b5361")
    glow = (70.0, 190.0, 200.0)

    # Light bands run from the lower left to the upper right, through the
    # lower-right part of the screen, away from the top-left texts and the
    # centre panel. The lines are straight, so they survive any stretching.
    ang = math.radians(-33.0)
    dx, dy = math.cos(ang), math.sin(ang)
    nx, ny = -dy, dx                          # unit normal of the bands
    ref = nx * W + ny * H                     # distance value at the lower-right corner

    def band_dist(x, y):
        return ref - (nx * x + ny * y)        # 0 at bottom-right corner, grows to top-left

    bands = [
        # (distance from the lower-right corner, width, strength)
        (250.0, 150.0, 0.10),
        (330.0, 34.0, 0.07),
        (455.0, 70.0, 0.05),
        (150.0, 26.0, 0.05),
    ]

    data = []
    for y in range(H):
        fy = y / (H - 1)
        for x in range(W):
            fx = x / (W - 1)
            # diagonal base gradient, dark navy in the top left to teal in the lower right
            t = clamp(0.42 * fx + 0.58 * fy)
            if t < 0.5:
                c = mix(top_left, mid, smoothstep(0.0, 0.5, t))
            else:
                c = mix(mid, bottom_right, smoothstep(0.5, 1.0, t))
            d = band_dist(x, y)
            g = 0.0
            for off, width, strength in bands:
                u = (d - off) / width
                g += strength * math.exp(-u * u)
            # bands fade out toward the middle of the screen
            g *= 1.0 - 0.85 * smoothstep(380.0, 620.0, d)
            r, gg, b = (c[i] + (glow[i] - c[i]) * g for i in range(3))
            # soft vignette, darker at the edges
            vx, vy = fx - 0.5, fy - 0.5
            v = 1.0 - 0.30 * smoothstep(0.12, 0.55, vx * vx + vy * vy)
            data.append((r * v, gg * v, b * v))

    base = Image.new("RGB", (W, H))
    base.putdata([tuple(int(round(clamp(v, 0, 255))) for v in p) for p in data])
    img = base.convert("RGBA")

    # Faint facets: large translucent triangles along the right edge and the
    # bottom, all straight edges.
    S = 2
    facets = [
        # points, colour, alpha
        ([(1024, 0), (700, 0), (1024, 330)], (120, 200, 220), 14),
        ([(1024, 90), (830, 0), (1024, 0)], (150, 220, 235), 12),
        ([(1024, 330), (880, 150), (1024, 120)], (120, 200, 220), 10),
        ([(1024, 768), (600, 768), (1024, 420)], (0, 0, 0), 26),
        ([(1024, 768), (1024, 560), (820, 768)], (140, 220, 230), 10),
        ([(0, 768), (0, 600), (260, 768)], (120, 200, 220), 10),
        ([(0, 768), (0, 690), (420, 768)], (0, 0, 0), 22),
    ]
    for pts, colour, alpha in facets:
        mask = supersampled_mask((W, H), S, lambda d, s, pts=pts: d.polygon([(x * s, y * s) for x, y in pts], fill=255))
        mask = mask.point(lambda v, a=alpha: v * a // 255)
        img = Image.alpha_composite(img, fill_layer(colour, mask))

    # Thin light lines parallel to the bands.
    def line_at(off):
        # points where the line d == off crosses the picture's box, extended past it
        cx, cy = W - nx * off, H - ny * off
        return [(cx - dx * 2000, cy - dy * 2000), (cx + dx * 2000, cy + dy * 2000)]

    # the lines fade out toward the middle of the screen
    fade = Image.new("L", (W, H))
    fade.putdata([int(255 * (1.0 - smoothstep(0.45, 0.8, 1.0 - x / W * 0.6 - y / H * 0.4)))
                  for y in range(H) for x in range(W)])
    for off, alpha, width in ((205.0, 34, 1.2), (292.0, 22, 1.0), (395.0, 16, 1.0)):
        mask = supersampled_mask((W, H), 4, lambda d, s, off=off, width=width: d.line(
            [(x * s, y * s) for x, y in line_at(off)], fill=255, width=int(round(width * s))))
        mask = ImageChops.multiply(mask, fade).point(lambda v, a=alpha: v * a // 255)
        img = Image.alpha_composite(img, fill_layer((190, 240, 245), mask))

    # The product name in the lower right, slightly spaced out.
    font = ImageFont.truetype(FONT, 86)
    text, tracking = "Orbin", 4
    advances = [font.getlength(ch) for ch in text]
    tw = int(round(sum(advances) + tracking * (len(text) - 1)))
    tb = font.getbbox(text)
    th = tb[3] - tb[1]
    right, bottom = W - 72, H - 82
    tx, ty = right - tw, bottom - th - tb[1]

    text_mask = Image.new("L", (W, H), 0)
    td = ImageDraw.Draw(text_mask)
    x = tx
    for ch, adv in zip(text, advances):
        td.text((x, ty), ch, font=font, fill=255)
        x += adv + tracking

    shadow = text_mask.filter(ImageFilter.GaussianBlur(6)).point(lambda v: v * 120 // 255)
    shadow = ImageChops.offset(shadow, 0, 4)
    img = Image.alpha_composite(img, fill_layer((0, 8, 16), shadow))

    face_top, face_bottom = (252, 254, 255), (206, 236, 240)
    face = Image.new("RGB", (W, H))
    face.putdata([tuple(int(round(v)) for v in mix(face_top, face_bottom, smoothstep(ty + tb[1], bottom, y)))
                  for y in range(H) for x in range(W)])
    img = Image.alpha_composite(img, fill_layer(face, text_mask.point(lambda v: v * 248 // 255)))

    # accent rule under the name, bright teal fading out to the left
    accent = (70, 204, 208)
    rule_y0, rule_y1 = bottom + 18, bottom + 21
    rule_x1 = right
    rule_x0 = right - tw - 60
    rule = Image.new("L", (W, H), 0)
    rp = rule.load()
    for x in range(rule_x0, rule_x1):
        a = smoothstep(rule_x0, rule_x0 + 180, x)
        for y in range(rule_y0, rule_y1):
            rp[x, y] = int(round(255 * a))
    img = Image.alpha_composite(img, fill_layer(accent, rule))

    # 256 colours: most of the palette goes to the background, a few ramps
    # are kept for the name and the accent so their edges stay clean
    rgb = img.convert("RGB")
    near = rgb.getpixel((right - tw // 2, bottom + 40))
    ramps = []
    for i in range(5):
        top = mix(face_top, face_bottom, i / 4.0)
        for j in range(1, 9):
            ramps.append(mix(near, top, j / 8.0))
    for j in range(1, 13):
        ramps.append(mix(near, accent, j / 12.0))
    ramps = [tuple(int(round(v)) for v in c) for c in ramps]
    base_colours = 256 - len(ramps)
    # the palette is cut from the distinct colours, each weighted by the cube
    # root of its pixel count: large flat areas do not take all the entries,
    # small ones still get near neighbours, so the dithering stays quiet
    weighted = [c for n, c in rgb.getcolors(W * H) for _ in range(int(math.ceil(n ** (1.0 / 3.0))))]
    swatch = Image.new("RGB", (len(weighted), 1))
    swatch.putdata(weighted)
    pal = swatch.quantize(base_colours, method=Q_MEDIANCUT).getpalette()[:3 * base_colours]
    for c in ramps:
        pal.extend(c)
    pal_img = Image.new("P", (1, 1))
    pal_img.putpalette(pal + [0] * (768 - len(pal)))
    return rgb.quantize(palette=pal_img, dither=DITHER_FS)


# ------------------------------------------------------------- padlock

PADLOCK_ROWS = [
    "...gggg...",
    "..gWSSag..",
    ".gWg..gag.",
    ".gSg..gag.",
    ".gSg..gag.",
    "kkkkkkkkkk",
    "kHHHHHHHHk",
    "kYYYddYYYk",
    "kYYYddYYYk",
    "kYYYeeYYYk",
    "kOOOOOOOOk",
    "kkkkkkkkkk",
]

PADLOCK_COLOURS = {
    ".": (0, 0, 0, 0),
    "g": (66, 70, 78, 255),       # shackle outline
    "W": (244, 246, 248, 255),    # shackle, highlight
    "S": (196, 202, 208, 255),    # shackle, lit side
    "a": (138, 145, 154, 255),    # shackle, shaded side
    "k": (84, 58, 8, 255),        # body outline
    "H": (255, 230, 130, 255),    # body, top highlight
    "Y": (240, 188, 44, 255),     # body
    "O": (196, 136, 18, 255),     # body, bottom shade
    "d": (62, 40, 6, 255),        # keyhole
    "e": (150, 98, 12, 255),      # keyhole, lower slot
}


def from_rows(rows, colours):
    h, w = len(rows), len(rows[0])
    img = Image.new("RGBA", (w, h))
    img.putdata([colours[ch] for row in rows for ch in row])
    return img


def padlock():
    return from_rows(PADLOCK_ROWS, PADLOCK_COLOURS)


# ------------------------------------------------------------ question

def question():
    N = 34
    S = 12
    outline_w = 1.4

    def balloon(d, s):
        d.ellipse([0.6 * s, 0.8 * s, 33.4 * s, 27.2 * s], fill=255)
        d.polygon([(7.0 * s, 20.0 * s), (15.0 * s, 25.0 * s), (2.6 * s, 33.2 * s)], fill=255)

    big = Image.new("L", (N * S, N * S), 0)
    balloon(ImageDraw.Draw(big), S)
    inner_big = erode(big, int(round(outline_w * S)))
    shape = big.resize((N, N), RS_BOX)
    inner = inner_big.resize((N, N), RS_BOX)

    def mark(d, s):
        # the hook: a thick arc, drawn as the difference of two discs cut at its foot
        cx, cy, ro, ri = 17.0, 10.6, 6.6, 3.0
        d.ellipse([(cx - ro) * s, (cy - ro) * s, (cx + ro) * s, (cy + ro) * s], fill=255)
        d.ellipse([(cx - ri) * s, (cy - ri) * s, (cx + ri) * s, (cy + ri) * s], fill=0)
        # open the lower left quarter of the ring
        d.polygon([(cx * s, cy * s), ((cx - 9) * s, (cy + 1.2) * s), ((cx - 9) * s, (cy + 9) * s),
                   ((cx - 0.8) * s, (cy + 9) * s)], fill=0)
        # the stem
        d.polygon([(14.7 * s, 15.6 * s), (19.6 * s, 12.8 * s), (19.4 * s, 19.6 * s), (14.8 * s, 19.6 * s)], fill=255)
        # the dot
        d.rectangle([14.7 * s, 21.0 * s, 19.4 * s, 25.0 * s], fill=255)

    mark_mask = supersampled_mask((N, N), S, mark)
    mark_mask = ImageChops.multiply(mark_mask, inner)

    img = Image.new("RGBA", (N, N), (0, 0, 0, 0))
    img = Image.alpha_composite(img, fill_layer((38, 46, 66), shape))
    fill = vertical_gradient((N, N), (255, 255, 255), (255, 240, 170))
    img = Image.alpha_composite(img, fill_layer(fill, inner))
    blue = vertical_gradient((N, N), (40, 110, 230), (16, 60, 170))
    img = Image.alpha_composite(img, fill_layer(blue, mark_mask))
    return to_palette(img, 16)


def to_palette(img, colours):
    """Quantize an RGBA picture to at most `colours` palette entries, alpha included."""
    # put semi-transparent edge pixels on a few alpha levels first, so the
    # palette is spent on colours, not on alpha steps
    r, g, b, a = img.split()
    a = a.point(lambda v: 0 if v < 40 else 255 if v > 215 else 128)
    img = Image.merge("RGBA", (r, g, b, a))
    return img.quantize(colours, method=Q_FASTOCTREE, dither=DITHER_NONE)


# ------------------------------------------------------- tick and cross

ICON = 18


def outlined_icon(draw_fn, outline, top, bottom, outline_w=1.2, S=16):
    big = Image.new("L", (ICON * S, ICON * S), 0)
    draw_fn(ImageDraw.Draw(big), S)
    inner_big = erode(big, int(round(outline_w * S)))
    shape = big.resize((ICON, ICON), RS_BOX)
    inner = inner_big.resize((ICON, ICON), RS_BOX)
    img = Image.new("RGBA", (ICON, ICON), (0, 0, 0, 0))
    img = Image.alpha_composite(img, fill_layer(outline, shape))
    img = Image.alpha_composite(img, fill_layer(vertical_gradient((ICON, ICON), top, bottom), inner))
    return img


def thick_polyline(d, pts, width, s):
    """A thick polyline with square ends, one polygon per segment."""
    hw = width / 2.0
    for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
        ux, uy = x1 - x0, y1 - y0
        ln = math.hypot(ux, uy)
        nx, ny = -uy / ln * hw, ux / ln * hw
        d.polygon([((x0 + nx) * s, (y0 + ny) * s), ((x1 + nx) * s, (y1 + ny) * s),
                   ((x1 - nx) * s, (y1 - ny) * s), ((x0 - nx) * s, (y0 - ny) * s)], fill=255)


def tick():
    def draw(d, s):
        # a check mark: short stroke down to the right, long stroke up to the right
        d.polygon([(0.8 * s, 9.4 * s), (4.2 * s, 6.2 * s), (7.0 * s, 9.1 * s),
                   (13.6 * s, 0.9 * s), (17.2 * s, 3.8 * s), (7.3 * s, 16.9 * s)], fill=255)
    return outlined_icon(draw, (22, 92, 24), (136, 226, 100), (40, 160, 44), outline_w=1.05)


def cross():
    def draw(d, s):
        thick_polyline(d, [(3.0, 3.0), (15.0, 15.0)], 5.0, s)
        thick_polyline(d, [(15.0, 3.0), (3.0, 15.0)], 5.0, s)
    return outlined_icon(draw, (120, 16, 16), (252, 112, 96), (200, 30, 24), outline_w=1.05)


def disabled(img):
    """Greyed look of a disabled toolbar picture: light grey with a white emboss."""
    w, h = img.size
    r, g, b, a = img.split()
    lum = Image.merge("RGB", (r, g, b)).convert("L")
    # map the picture's brightness onto a narrow band of mid greys
    grey = lum.point(lambda v: int(128 + v * 56 / 255))
    alpha = a.point(lambda v: v * 230 // 255)
    face = Image.merge("RGBA", (grey, grey, grey, alpha))
    hi = Image.new("RGBA", (w, h), (255, 255, 255, 0))
    hi.putalpha(ImageChops.offset(a, 1, 1).point(lambda v: v * 220 // 255))
    # keep the offset from wrapping around the edges
    ha = hi.getchannel("A")
    hp = ha.load()
    for i in range(w):
        hp[i, 0] = 0
    for j in range(h):
        hp[0, j] = 0
    hi.putalpha(ha)
    out = Image.new("RGBA", (w, h), (0, 0, 0, 0))
    out = Image.alpha_composite(out, hi)
    return Image.alpha_composite(out, face)


# ----------------------------------------------------------------- main

def save(img, name, **kw):
    path = os.path.join(OUT, name)
    img.save(path, **kw)
    print("%-20s %4d x %-4d %-5s %7d bytes" % (name, img.size[0], img.size[1], img.mode, os.path.getsize(path)))


def main():
    os.makedirs(OUT, exist_ok=True)
    if not os.path.exists(FONT):
        sys.exit("make-pictures: missing %s (Debian: apt-get install fonts-dejavu-core)" % FONT)
    save(background(), "background.bmp")
    save(padlock(), "padlock.png", optimize=True)
    save(question(), "question.png", optimize=True)
    t, c = tick(), cross()
    save(t, "tick.png", optimize=True)
    save(disabled(t), "tick-disabled.png", optimize=True)
    save(c, "cross.png", optimize=True)
    save(disabled(c), "cross-disabled.png", optimize=True)


if __name__ == "__main__":
    main()
