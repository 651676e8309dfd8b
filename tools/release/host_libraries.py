#!/usr/bin/python3
"""Sorts the libraries the program loads into those a default Debian 12 desktop has
and those the AppImage must carry.

Usage: host_libraries.py DESKTOP_PACKAGES OUT_DIR ELF... -- OPENED...
ELF are the program and its modules, OPENED the libraries it opens at run time.
Every library they need, and what those need in turn (as this host's loader finds
it), is looked up with its package in one dpkg query. Writes into OUT_DIR:
  host-libraries     "soname package" of each library whose package is in the list
  carried-libraries  "soname package path" of the others
  opened-packages    the packages of the OPENED libraries (they become dependencies)
Exits 1 naming a library this host lacks or no package owns."""
import os
import subprocess
import sys


def fail(text):
    raise SystemExit("scripts/package: " + text)


def loader_cache():
    out = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines()[1:]:
        name, _, rest = line.strip().partition(" ")
        if "x86-64" in rest and name not in found:
            found[name] = rest.rpartition("=> ")[2]
    return found


def needed(elf):
    out = subprocess.run(["objdump", "-p", elf], capture_output=True, text=True, check=True).stdout
    return [line.split()[1] for line in out.splitlines() if line.strip().startswith("NEEDED")]


def loaded_by(path):
    """soname -> path of everything `path` loads, itself excluded."""
    out = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>" and parts[2].startswith("/"):
            found[parts[0]] = parts[2]
    return found


def owners(paths):
    """path -> package, for every form of each path dpkg may know (merged /usr)."""
    forms = {}
    for path in paths:
        real = os.path.realpath(path)
        for p in (path, real, "/usr" + path, "/usr" + real, path.removeprefix("/usr"), real.removeprefix("/usr")):
            forms.setdefault(p, path)
    out = subprocess.run(["dpkg-query", "-S", *forms], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        pkgs, _, p = line.partition(": ")
        if p in forms:
            found.setdefault(forms[p], pkgs.split(",")[0].split(":")[0].strip())
    return found


def main():
    args = sys.argv[1:]
    if "--" not in args or len(args) < 3:
        raise SystemExit(__doc__)
    split = args.index("--")
    desktop_file, out_dir, elves, opened = args[0], args[1], args[2:split], args[split + 1:]
    with open(desktop_file) as f:
        desktop = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    cache = loader_cache()
    libs = {}
    for name in sorted({n for e in elves for n in needed(e)} | set(opened)):
        if name.startswith("libpellamtarnovel_"):
            continue
        if name not in cache:
            fail(f"{name} is not on this system: run scripts/install-deps")
        libs[name] = cache[name]
        libs.update(loaded_by(cache[name]))
    package = owners(libs.values())
    host, carried = [], []
    for name, path in sorted(libs.items()):
        if path not in package:
            fail(f"no package owns {path}")
        if package[path] in desktop:
            # AppRun looks in the loader's cache; a library in a private folder
            # (libpulsecommon) is its parent's to find.
            if name in cache:
                host.append(f"{name} {package[path]}\n")
        else:
            carried.append(f"{name} {package[path]} {path}\n")
    with open(os.path.join(out_dir, "host-libraries"), "w") as f:
        f.writelines(host)
    with open(os.path.join(out_dir, "carried-libraries"), "w") as f:
        f.writelines(carried)
    with open(os.path.join(out_dir, "opened-packages"), "w") as f:
        f.writelines(sorted({package[libs[n]] + "\n" for n in opened}))


main()
