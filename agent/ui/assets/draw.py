#!/usr/bin/env python3
# Draws the application's artwork: writes every SVG under images/ (and images/dark/) from the
# shapes below, so that the family stays consistent. Run it after changing a shape, look at the
# contact sheet the asset tests leave in build/<preset>/screenshots/assets/, and commit the SVGs.
#
# The family: a rounded shield with a glyph. Tray icons (24 units) come in colour (a shield filled
# in the status colour, a white glyph) and in one colour (outlines, black; white for dark panels).
# The popover's status images (64 units) and buttons are white, drawn over the popover's colour.
import os
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "images")
os.makedirs(OUT + "/dark", exist_ok=True)

SHIELD24 = "M 12 2.2 L 19.6 5.1 V 11.2 C 19.6 16.2 16.4 19.9 12 21.8 C 7.6 19.9 4.4 16.2 4.4 11.2 V 5.1 Z"
# A path of absolute M, L, C, H, V and Z commands, its tokens apart, scaled by k and moved.
def scale(path, k, dx=0, dy=0):
    out = []
    for tok in path.replace(",", " ").split():
        try:
            v = float(tok)
            out.append(v)
        except ValueError:
            out.append(tok)
    # Coordinates alternate x and y, except after H (x only) and V (y only).
    res, mode, idx = [], None, 0
    for t in out:
        if isinstance(t, str):
            mode, idx = t, 0
            res.append(t)
            continue
        if mode == "V":
            res.append(f"{t*k+dy:g}")
        elif mode == "H":
            res.append(f"{t*k+dx:g}")
        else:
            res.append(f"{t*k+(dx if idx%2==0 else dy):g}")
            idx += 1
    return " ".join(res)

def glyph(base, color, sw, k=1.0, dx=0, dy=0, dim=0.4):
    """The glyph inside the 24-unit shield, scaled by k."""
    def p(x, y): return f"{x*k+dx:g} {y*k+dy:g}"
    s = f'stroke="{color}" stroke-width="{sw:g}" stroke-linecap="round" stroke-linejoin="round" fill="none"'
    f = f'fill="{color}"'
    r = lambda v: f"{v*k:g}"
    if base == "cross":
        return f'<path d="M{p(9.4,9.1)} L{p(14.6,14.3)} M{p(14.6,9.1)} L{p(9.4,14.3)}" {s}/>'
    if base == "check":
        return f'<path d="M{p(8.6,11.9)} L{p(11.1,14.4)} L{p(15.6,9.3)}" {s}/>'
    if base == "exclamation":
        return (f'<path d="M{p(12,7.6)} V{12.4*k+dy:g}" {s}/>'
                f'<circle cx="{12*k+dx:g}" cy="{15.6*k+dy:g}" r="{r(1.25)}" {f}/>')
    if base == "question":
        return (f'<path d="M{p(9.7,9.4)} C{p(9.7,8.0)} {p(10.8,7.2)} {p(12,7.2)} C{p(13.3,7.2)} {p(14.3,8.1)} {p(14.3,9.3)} '
                f'C{p(14.3,10.8)} {p(12,11.1)} {p(12,12.7)}" {s}/>'
                f'<circle cx="{12*k+dx:g}" cy="{15.7*k+dy:g}" r="{r(1.25)}" {f}/>')
    if base.startswith("ellipsis"):
        xs = [8.4, 12, 15.6]
        which = {"ellipsis": None, "ellipsis-left": 0, "ellipsis-middle": 1, "ellipsis-right": 2}.get(base)
        out = ""
        for i, x in enumerate(xs):
            if which is None:
                rad, op = 1.55, 1.0
            else:
                rad, op = (1.95, 1.0) if i == which else (1.15, dim)
            out += f'<circle cx="{x*k+dx:g}" cy="{12.2*k+dy:g}" r="{r(rad)}" {f} fill-opacity="{op:g}"/>'
        return out
    raise ValueError(base)

def svg(size, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" viewBox="0 0 {size} {size}">'
            + body + '</svg>\n')

def write(name, text, dark=False):
    with open(os.path.join(OUT, "dark" if dark else "", name + ".svg"), "w") as fh:
        fh.write(text)

# The brand mark: a shield with a V cut out of it (even-odd fill), so it reads on any background.
def velt_mark(color, k=1.0, dx=0, dy=0):
    v = f"M{8.2*k+dx:g} {8.3*k+dy:g} L{10.4*k+dx:g} {8.3*k+dy:g} L{12*k+dx:g} {13.0*k+dy:g} L{13.6*k+dx:g} {8.3*k+dy:g} L{15.8*k+dx:g} {8.3*k+dy:g} L{13.2*k+dx:g} {15.6*k+dy:g} L{10.8*k+dx:g} {15.6*k+dy:g} Z"
    return f'<path d="{scale(SHIELD24, k, dx, dy)} {v}" fill="{color}" fill-rule="evenodd" stroke="{color}" stroke-width="{0.6*k:g}" stroke-linejoin="round"/>'

# Menu-bar icons, 24 units. Colour: a filled shield in the status colour with a thin darker rim
# and a white glyph (reads on light and dark panels). Monochrome: an outlined shield and glyph in
# one colour, black for light panels, white (dark drawing) for dark ones.
COLORS = {"cross": ("#8A9099", "#5F656D"), "exclamation": ("#E0424F", "#A92A35"),
          "question": ("#E8901C", "#AE6608"), "check": ("#35A853", "#22793A"),
          "velt": ("#1480E6", "#0B5CAB"), "ellipsis": ("#1480E6", "#0B5CAB"),
          "ellipsis-left": ("#1480E6", "#0B5CAB"), "ellipsis-middle": ("#1480E6", "#0B5CAB"),
          "ellipsis-right": ("#1480E6", "#0B5CAB")}
for base, (fill, rim) in COLORS.items():
    if base == "velt":
        body = (f'<path d="{SHIELD24}" fill="{fill}" stroke="{rim}" stroke-width="1" stroke-linejoin="round"/>'
                f'<path d="M8.3 8.4 L10.4 8.4 L12 12.9 L13.6 8.4 L15.7 8.4 L13.2 15.5 L10.8 15.5 Z" fill="#FFFFFF"/>')
    else:
        body = (f'<path d="{SHIELD24}" fill="{fill}" stroke="{rim}" stroke-width="1" stroke-linejoin="round"/>'
                + glyph(base, "#FFFFFF", 2.1, dim=0.5))
    write(f"menubar-{base}", svg(24, body))
    for dark, ink in ((False, "#000000"), (True, "#FFFFFF")):
        if base == "velt":
            mono = velt_mark(ink)
        else:
            mono = (f'<path d="{SHIELD24}" fill="none" stroke="{ink}" stroke-width="1.6" stroke-linejoin="round"/>'
                    + glyph(base, ink, 1.9, dim=0.35))
        write(f"menubar-{base}-monochrome", svg(24, mono), dark)

# Popover status images, 64 units, drawn white over the status colour of the popover.
K = 64 / 24
def status(base, dim=0.4):
    return (f'<path d="{scale(SHIELD24, K)}" fill="#FFFFFF" fill-opacity="0.14" stroke="#FFFFFF" stroke-width="3" stroke-linejoin="round"/>'
            + glyph(base, "#FFFFFF", 3.6, k=K, dim=dim))
for base in ("cross", "exclamation", "question", "check"):
    write(f"status-window-{base}", svg(64, status(base)))
write("status-window-velt", svg(64, velt_mark("#FFFFFF", K)))
# The application's icon (window decorations, the task bar, the About window): the white mark on
# the brand's blue (ColorFamily's background colour).
write("app-icon", svg(64, '<rect x="2" y="2" width="60" height="60" rx="13" fill="#255893"/>'
                      + velt_mark("#FFFFFF", 2.1, 6.8, 6.8)))
# Ellipsis frames: 1 the left dot, 3 the middle, 5 the right; 2 and 4 halfway between.
def frame(weights):
    body = f'<path d="{scale(SHIELD24, K)}" fill="#FFFFFF" fill-opacity="0.14" stroke="#FFFFFF" stroke-width="3" stroke-linejoin="round"/>'
    for x, w in zip((8.6, 12, 15.4), weights):
        rad = 1.1 + 0.65 * w
        body += f'<circle cx="{x*K:g}" cy="{12.2*K:g}" r="{rad*K:g}" fill="#FFFFFF" fill-opacity="{0.4+0.6*w:g}"/>'
    return svg(64, body)
for i, w in enumerate(((1, 0, 0), (0.5, 0.5, 0), (0, 1, 0), (0, 0.5, 0.5), (0, 0, 1)), start=1):
    write(f"status-window-ellipsis-{i}", frame(w))

# Popover buttons, 24 units: white line icons, softer until hovered.
# The hovered form stands on a soft disc, so the change shows on every status colour.
DISC = '<circle cx="12" cy="12" r="11.5" fill="#FFFFFF" fill-opacity="0.22"/>'
def globe(op):
    s = f'stroke="#FFFFFF" stroke-opacity="{op}" stroke-width="1.6" fill="none" stroke-linecap="round"'
    return svg(24, (DISC if op == 1 else '') + f'<circle cx="12" cy="12" r="8.2" {s}/><ellipse cx="12" cy="12" rx="3.6" ry="8.2" {s}/>'
                   f'<path d="M4.2 9.3 H19.8 M4.2 14.7 H19.8" {s}/>')
def gear(op):
    import math
    pts = []
    teeth, ro, ri = 8, 9.0, 7.0
    for t in range(teeth):
        a0 = 2 * math.pi * t / teeth
        for da, rr in ((-0.17, ri), (-0.11, ro), (0.11, ro), (0.17, ri)):
            a = a0 + da * 2
            pts.append((12 + rr * math.cos(a), 12 + rr * math.sin(a)))
    d = "M" + " L".join(f"{x:.2f} {y:.2f}" for x, y in pts) + " Z"
    s = f'stroke="#FFFFFF" stroke-opacity="{op}" stroke-width="1.5" fill="none" stroke-linejoin="round"'
    return svg(24, (DISC if op == 1 else '') + f'<path d="{d}" {s}/><circle cx="12" cy="12" r="2.8" {s}/>')
write("status-window-transporter-button", globe(0.85))
write("status-window-transporter-button-hover", globe(1))
write("status-window-gear-button", gear(0.85))
write("status-window-gear-button-hover", gear(1))

# The account button's arrow (points along the reading direction; mirrored for right to left).
for state, op in (("normal", 1), ("hover", 0.75), ("pressed", 0.6)):
    s = f'stroke="#FFFFFF" stroke-opacity="{op}" stroke-width="1.6" fill="none" stroke-linecap="round" stroke-linejoin="round"'
    write(f"status-window-account-arrow-{state}", svg(16, f'<path d="M6 3.5 L10.5 8 L6 12.5" {s}/>'))
    write(f"status-window-account-arrow-{state}-flipped", svg(16, f'<path d="M10 3.5 L5.5 8 L10 12.5" {s}/>'))


# The tour, drawn over the popover's own background (light, or dark in the dark appearance).
# Page arrows, 24 units: a chevron on a faint disc, grey, darker under the pointer and when
# pressed; "previous" points back along the reading direction, "next" forward; the "-flipped"
# drawings mirror them for right to left.
ARROW_INK = {"normal": "#82929E", "hover": "#708086", "pressed": "#5A6870"}
ARROW_INK_DARK = {"normal": "#8E9CA6", "hover": "#B4C0C8", "pressed": "#D2DAE0"}
def chevron(points_left, ink, disc):
    d = "M14 6.5 L8.5 12 L14 17.5" if points_left else "M10 6.5 L15.5 12 L10 17.5"
    body = f'<circle cx="12" cy="12" r="11" fill="{ink}" fill-opacity="{disc:g}"/>' if disc else ''
    return svg(24, body + f'<path d="{d}" stroke="{ink}" stroke-width="2" fill="none" stroke-linecap="round" stroke-linejoin="round"/>')
for dark, inks in ((False, ARROW_INK), (True, ARROW_INK_DARK)):
    for state, ink in inks.items():
        disc = {"normal": 0, "hover": 0.12, "pressed": 0.2}[state]
        write(f"tour-previous-{state}", chevron(True, ink, disc), dark)
        write(f"tour-previous-{state}-flipped", chevron(False, ink, disc), dark)
        write(f"tour-next-{state}", chevron(False, ink, disc), dark)
        write(f"tour-next-{state}-flipped", chevron(True, ink, disc), dark)
# The learn-more link's small arrow, in the link's colours.
for state, ink in (("normal", "#82929E"), ("hover", "#708086"), ("pressed", "#708086")):
    s = f'stroke="{ink}" stroke-width="1.8" fill="none" stroke-linecap="round" stroke-linejoin="round"'
    write(f"tour-learn-more-arrow-{state}", svg(16, f'<path d="M6 3.5 L10.5 8 L6 12.5" {s}/>'))
    write(f"tour-learn-more-arrow-{state}-flipped", svg(16, f'<path d="M10 3.5 L5.5 8 L10 12.5" {s}/>'))

# Tour pages, 112 units: the brand's blue shapes on a soft disc.
BLUE, SOFT = "#1D91D2", "#D7ECF8"
SOFT_DARK = "#1F3A4D"
KT = 112 / 24
def page(body, dark):
    return svg(112, f'<circle cx="56" cy="56" r="54" fill="{SOFT_DARK if dark else SOFT}"/>' + body)
def tour_pages(dark):
    paper = "#1F2226" if dark else "#FFFFFF"
    k = 0.62 * KT
    d = 56 - 12 * k
    shield = scale(SHIELD24, k, d, d)
    write("tour-landing", page(velt_mark(BLUE, k, d, d), dark), dark)
    write("tour-feature-secure", page(
        f'<path d="{shield}" fill="{BLUE}" stroke="{BLUE}" stroke-width="2" stroke-linejoin="round"/>'
        + glyph("check", paper, 2.6 * k / KT * 1.6, k=k, dx=d, dy=d), dark), dark)
    s = f'stroke="{BLUE}" stroke-width="4" fill="none" stroke-linecap="round"'
    write("tour-feature-travel", page(
        f'<circle cx="56" cy="56" r="30" {s}/><ellipse cx="56" cy="56" rx="13" ry="30" {s}/>'
        f'<path d="M28 46 H84 M28 66 H84" {s}/>'
        f'<path d="M82 24 C92 30 96 40 94 50" {s} stroke-dasharray="2 7"/>'
        f'<path d="M89 46 L94 52 L99 45" {s}/>', dark), dark)
    s = f'stroke="{BLUE}" stroke-width="3.5" fill="{paper}" stroke-linejoin="round"'
    write("tour-feature-devices", page(
        f'<rect x="22" y="34" width="50" height="34" rx="3" {s}/>'
        f'<path d="M16 72 H78 L74 78 H20 Z" {s}/>'
        f'<rect x="60" y="44" width="26" height="38" rx="3.5" {s}/>'
        f'<rect x="80" y="58" width="14" height="25" rx="3" {s}/>', dark), dark)
    s = f'stroke="{BLUE}" stroke-width="4" fill="none" stroke-linecap="round" stroke-linejoin="round"'
    write("tour-feature-unblock", page(
        f'<rect x="34" y="52" width="44" height="34" rx="5" fill="{BLUE}"/>'
        f'<path d="M44 52 V40 C44 26 68 24 70 38" {s}/>'
        f'<circle cx="56" cy="66" r="4.5" fill="{paper}"/><path d="M56 68 V76" stroke="{paper}" stroke-width="4" stroke-linecap="round"/>', dark), dark)
for dark in (False, True):
    tour_pages(dark)
