"""Draws docs/layers.svg from the build: each library and program of the
project a box, each link one of them makes to another (target_link_libraries)
an arrow down to it, the boxes in rows by how far they stand above the
ground floor.

    layers.py [OUT]     writes the drawing to OUT (default docs/layers.svg)
    layers.py --check   fails where docs/layers.svg is not what the build draws
"""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
folders = ["gridprobe", "surfview", "gridsample", "python", "console", "viewer", "lookup",
           "rasters", "gridfile", "numscan", "shortest"]
shown = {"_gridtools": "gridtools (Python, Dask)", "gridbase": "gridfile/base"}
colours = ["#dbe9f6", "#e5f2dc", "#fbeed5", "#f3dfe9", "#e9e4f5", "#e0f0ee"]


def links():
    """Each target of ours and the targets of ours it links."""
    made, linked = [], {}
    for folder in folders:
        text = (root / folder / "CMakeLists.txt").read_text()
        made += re.findall(r"(?:add_library|add_executable|pybind11_add_module)\(\s*(\w+)", text)
        for name, rest in re.findall(r"target_link_libraries\(\s*(\w+)([^)]*)\)", text):
            linked.setdefault(name, []).extend(rest.split())
    return {t: sorted({d for d in linked.get(t, []) if d in made and d != t}) for t in made}


def draw(graph):
    height = {}

    def level(t):
        if t not in height:
            height[t] = 1 + max((level(d) for d in graph[t]), default=-1)
        return height[t]

    for t in graph:
        level(t)
    rows = sorted({height[t] for t in graph}, reverse=True)
    width, box_h, gap = 820, 44, 46
    place = {}
    for i, h in enumerate(rows):
        row = sorted(t for t in graph if height[t] == h)
        box_w = min(180, (width - 40 - 12 * (len(row) - 1)) // len(row))
        left = (width - (box_w * len(row) + 12 * (len(row) - 1))) / 2
        for j, t in enumerate(row):
            place[t] = (left + j * (box_w + 12), 20 + i * (box_h + gap), box_w, i)
    total_h = 20 + len(rows) * (box_h + gap) - gap + 20
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="13">' % (width, total_h),
           "<title>The layers of gridtools, drawn from the build by scripts/layers.py: "
           "each links only the ones below it</title>",
           '<defs><marker id="a" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" '
           'markerHeight="7" orient="auto"><path d="M0 0L10 5L0 10z" fill="#333"/></marker></defs>',
           '<rect width="%d" height="%d" fill="white"/>' % (width, total_h)]
    for t in sorted(graph):
        for d in graph[t]:
            x0, y0, w0, _ = place[t]
            x1, y1, w1, _ = place[d]
            out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#333" '
                       'marker-end="url(#a)"/>' % (x0 + w0 / 2, y0 + box_h, x1 + w1 / 2, y1))
    for t in sorted(graph):
        x, y, w, i = place[t]
        out.append('<rect x="%.1f" y="%.1f" width="%d" height="%d" rx="6" fill="%s" stroke="#333"/>'
                   % (x, y, w, box_h, colours[i % len(colours)]))
        out.append('<text x="%.1f" y="%.1f" text-anchor="middle">%s</text>'
                   % (x + w / 2, y + box_h / 2 + 5, shown.get(t, t)))
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    drawing = draw(links())
    target = root / "docs" / "layers.svg"
    if sys.argv[1:] == ["--check"]:
        if target.read_text() != drawing:
            sys.exit("docs/layers.svg is not what the build draws: run scripts/layers.py")
        return
    (pathlib.Path(sys.argv[1]) if sys.argv[1:] else target).write_text(drawing)


if __name__ == "__main__":
    main()
