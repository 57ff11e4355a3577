"""Walks the calls from one function of the library down, as a reader of the
code would: each function read once, in the order its body names the
functions it calls (or hands on, as a callable or a pointer), going into each
and coming back. A room is the file a function is written in; a stay is a
run of the walk in one room. Prints the stays, the rooms, how often the walk
comes back to a room it was in before, and the stays of each room with the
rooms they were entered from.

    walk.py BUILD [FUNCTION]

BUILD is a build folder configured with CMAKE_EXPORT_COMPILE_COMMANDS=ON (it
need not be built); FUNCTION is a function's name without its namespace
(default read_grid). The library's sources are
compiled again by clang++ without optimisation, to keep every call a call,
and linked into one module with llvm-link.
"""
import json
import pathlib
import re
import shlex
import subprocess
import sys
import tempfile

libraries = ("gridfile/", "numscan/", "shortest/")


def sources(build):
    """The compile command of each of the library's sources, for clang++."""
    for e in json.loads((pathlib.Path(build) / "compile_commands.json").read_text()):
        path = pathlib.Path(e["file"]).resolve()
        relative = path.relative_to(root).as_posix() if root in path.parents else ""
        if relative.startswith(libraries):
            words = shlex.split(e["command"])
            # Everything but the compiler, the optimisation and the output.
            kept, skip = [], False
            for w in words[1:]:
                if skip:
                    skip = False
                elif w in ("-o", "-c"):
                    skip = w == "-o"
                elif w != e["file"] and not re.fullmatch(r"-O.|-O|-g.*|-flto.*|-march=.*", w):
                    kept.append(w)
            yield relative, kept


def module(build, folder):
    """The library as one module of LLVM's text."""
    objects = []
    for i, (relative, flags) in enumerate(sources(build)):
        out = "%s/%d.bc" % (folder, i)
        # Functions always inlined would take their calls into their caller.
        subprocess.run(["clang++", *flags, "-O0", "-g", "-Dalways_inline=noinline",
                        "-emit-llvm", "-c", str(root / relative), "-o", out], check=True)
        objects.append(out)
    subprocess.run(["llvm-link", "-S", "-o", folder + "/all.ll", *objects], check=True)
    return pathlib.Path(folder + "/all.ll").read_text()


def functions(text):
    """Each function defined: its file, and the functions its body names, in order."""
    files = dict(re.findall(r'^!(\d+) = !DIFile\(filename: "([^"]*)"', text, re.M))
    programs = {}
    for number, line in re.findall(r"^!(\d+) = distinct !DISubprogram\(([^\n]*)", text, re.M):
        # The compiler's own, as an implicit destructor, are read as another's.
        file = re.search(r"file: !(\d+)", line)
        programs[number] = file.group(1) if file and "DIFlagArtificial" not in line else ""
    defined = {}
    for m in re.finditer(r"^define [^\n]*?@(\"[^\"]+\"|[\w.$]+)\([^\n]*?!dbg !(\d+) \{\n(.*?)^\}",
                         text, re.M | re.S):
        name, program, body = m.group(1).strip('"'), m.group(2), m.group(3)
        named = re.findall(r"@(\"[^\"]+\"|[\w.$]+)", body)
        defined[name] = (files.get(programs.get(program, ""), ""), [n.strip('"') for n in named])
    return defined


def room(path):
    """The file of ours a function is written in, or None for another's."""
    path = path.removeprefix("./")
    p = pathlib.Path(path)
    if p.is_absolute():
        if root not in p.resolve().parents:
            return None
        path = p.resolve().relative_to(root).as_posix()
    return path if path.startswith(libraries) else None


def walk(defined, start):
    seen, trail = {start}, []

    def visit(name, reader):
        for callee in defined[name][1]:
            if callee in seen or callee not in defined:
                continue
            seen.add(callee)
            r = room(defined[callee][0])
            if r is None:  # another's code, as a callable passed through it
                visit(callee, reader)
            else:
                trail.append(r)
                visit(callee, r)
                trail.append(reader)

    trail.append(room(defined[start][0]))
    visit(start, trail[0])
    return [r for i, r in enumerate(trail) if i == 0 or r != trail[i - 1]]


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    wanted = sys.argv[2] if len(sys.argv) == 3 else "read_grid"
    with tempfile.TemporaryDirectory() as folder:
        defined = functions(module(sys.argv[1], folder))
    names = dict(zip(defined, subprocess.run(["c++filt"], input="\n".join(defined), text=True,
                                             capture_output=True, check=True).stdout.split("\n")))
    def bare(n):  # the name alone, without namespace, arguments or return type
        name = names[n].replace("(anonymous namespace)::", "")
        if ")::" in name:  # a lambda or a local class of a function
            return None
        return re.sub(r"^.*[: ]", "", name.split("(")[0])

    starts = [n for n in defined if bare(n) == wanted and room(defined[n][0]) is not None]
    if len(starts) != 1:
        sys.exit("walk.py: %d functions named %s: %s" % (len(starts), wanted,
                                                        ", ".join(names[n] for n in starts)))
    stays = walk(defined, starts[0])
    rooms = sorted(set(stays))
    print("from %s: %d stays in %d rooms, back to a room %d times" %
          (names[starts[0]], len(stays), len(rooms), len(stays) - len(rooms)))
    # Each stay but the first is entered from the one before it: going down
    # into a call, or coming back from one.
    entered = {}
    for before, after in zip(stays, stays[1:]):
        entered.setdefault(after, {}).setdefault(before, 0)
        entered[after][before] += 1
    for r in sorted(rooms, key=lambda r: (-stays.count(r), r)):
        froms = sorted(entered.get(r, {}).items(), key=lambda e: (-e[1], e[0]))
        print("%4d  %s  (from %s)" % (stays.count(r), r,
                                      ", ".join("%s %d" % (f.split("/")[-1], n) for f, n in froms)))


root = pathlib.Path(__file__).resolve().parent.parent
if __name__ == "__main__":
    main()
