#!/usr/bin/env python3
"""The folders' include graph outside tests: pairs of folders that include each
other, and includes against the order of the README's layout table (a folder may
include only the folders listed below it), in src, src/server, src/client and libs
alike; includes between the two sides of a session (src/client, src/server), which
stand beside each other; files that include each other in a loop; and libraries
that link an aggregate of the build instead of the parts they use.
Usage: scripts/layers.py [ROOT] [-v|-o] [--check] (--check: exit 1 on any finding)."""
import os, re, sys, collections
root = next((a for a in sys.argv[1:] if not a.startswith('-')), '.')
inc = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# The layer list of the build (cmake/Layers.cmake, lowest first).
cm = open(os.path.join(root, 'cmake', 'Layers.cmake')).read()
layers = re.search(r'set\(PT_LAYERS([^)]*)\)', cm).group(1).split()
def target_of(row):
    if row == 'client/app': return 'pellam_app'
    if row == 'src': return 'tarnovel'
    parts = row.split('/')
    # a sub-folder with a library of its own: src/server/core -> server_core
    if parts[0] == 'src' and len(parts) == 3: return parts[1] + '_' + parts[2]
    return parts[-1].replace('-', '_')
def own_library(folder):
    # src/X/Y is a module of its own when the build has a library X_Y for it.
    return folder.count('/') == 2 and target_of(folder) in layers
def module_of(path):
    parts = path.split('/')
    if parts[0] == 'src' and len(parts) == 2: return 'src'
    if parts[0] == 'src' and parts[1] == 'core_main': return 'src'
    if parts[0] == 'src' and len(parts) > 3 and own_library('/'.join(parts[:3])): return '/'.join(parts[:3])
    if parts[0] == 'src' and len(parts) > 2: return 'src/' + parts[1]
    if parts[0] == 'libs' and len(parts) > 2: return 'libs/' + parts[1]
    return None
# map header path prefixes to modules: "server/x.h" -> src/server, "wyq_common/x.h" -> libs/wyq_common
prefix = {}
for d in os.listdir(os.path.join(root, 'src')):
    if os.path.isdir(os.path.join(root, 'src', d)): prefix[d] = 'src/' + d
for d in os.listdir(os.path.join(root, 'libs')):
    inc_dir = os.path.join(root, 'libs', d, 'include')
    if os.path.isdir(inc_dir):
        for sub in os.listdir(inc_dir): prefix.setdefault(sub, 'libs/' + d)
edges = collections.Counter()
for top in ('src', 'libs'):
    for dp, dn, fn in os.walk(os.path.join(root, top)):
        if '/tests' in dp or dp.endswith('tests'): continue
        for f in fn:
            if not f.endswith(('.h', '.cpp', '.hpp')): continue
            rel = os.path.relpath(os.path.join(dp, f), root)
            m = module_of(rel)
            if not m: continue
            for line in open(os.path.join(dp, f), errors='replace'):
                g = inc.match(line)
                if not g: continue
                path = g.group(1)
                first = path.split('/')[0]
                target = None
                for d in os.listdir(os.path.join(root, 'libs')):
                    if os.path.exists(os.path.join(root, 'libs', d, 'include', path)): target = 'libs/' + d
                if target is None: target = prefix.get(first) if first in prefix and prefix[first].startswith('src/') else None
                if target is None and os.path.exists(os.path.join(root, 'src', path)): target = 'src'
                if target == 'src/core_main': target = 'src'
                if target and target.startswith('src/') and len(path.split('/')) > 2 and own_library('src/' + '/'.join(path.split('/')[:2])):
                    target = 'src/' + '/'.join(path.split('/')[:2])
                if target and target != m: edges[(m, target)] += 1
pairs = set(edges)
loops = sorted({tuple(sorted(p)) for p in pairs if (p[1], p[0]) in pairs})
print(f"module pairs with includes: {len(pairs)}; mutual pairs: {len(loops)}")
for a, b in loops: print(f"  {a} <-> {b}  ({edges[(a,b)]} / {edges[(b,a)]})")
if '-v' in sys.argv:
    for (a, b), n in sorted(edges.items()): print(f"{a} -> {b}: {n}")

# Edges against the README table's order (a folder may include only folders listed below it).
readme = open(os.path.join(root, 'README.md')).read().split('\n')
order = []
for l in readme:
    m = re.match(r'^\| `([^`]+)/`', l)
    # a sub-folder's row (src/common/probes/) belongs to its folder's library, unless
    # it has a library of its own (src/server/core/ -> server_core)
    if m and (own_library(m.group(1)) or not any(m.group(1).startswith(o + '/') and o != 'src' for o in order)):
        order.append(m.group(1))
def row(mod):
    if mod in order: return order.index(mod)
    if mod.startswith('src/'): return order.index('src')
    return None
against = [(a, b, n) for (a, b), n in edges.items() if row(a) is not None and row(b) is not None and row(b) < row(a)]
print(f"edges against the table's order: {len(against)}")
if '-v' in sys.argv or '-o' in sys.argv:
    for a, b, n in sorted(against): print(f"  {a} -> {b}: {n}")

# The build's layer list against the table.
# Rows without a C++ library of their own (client/ is the web page).
# A row over sub-folders with libraries of their own (src/server/) is a group of
# libraries, not one.
groups = {r for r in order if any(o.startswith(r + '/') and own_library(o) for o in order)}
table = [target_of(r) for r in order if r not in ('protos', 'tools', 'tests', 'fuzz', 'scripts', 'client')]
table = [t for t in table if t in layers]
built = [t for t in reversed(layers) if t in table]
missing = [target_of(r) for r in order if r.startswith(('src', 'libs', 'client')) and r not in groups
           and r != 'client' and target_of(r) not in layers]
print(f"table rows without a library in the layer list: {len(missing)} {' '.join(missing)}")
print(f"layer list in the table's order: {'yes' if built == table else 'no'}")
if built != table:
    print('  table: ' + ' '.join(table)); print('  build: ' + ' '.join(built))

# Inside a library: the folders of its sub-folder rows in the table (top first; the
# library's own row is its top-level files, at the bottom). For the libraries in
# INNER_ORDERED (every one with sub-folder rows) an include may only go to a folder
# listed below; the pairs of folders that include each other are counted too.
INNER_ORDERED = {'libs/wyq_common', 'src/server', 'src/client'}
def inner_folder(mod, path):
    rel = os.path.relpath(path, os.path.join(root, mod)).split('/')
    if mod.startswith('libs/'):
        if rel[0] == 'include': rel = rel[2:]
        elif rel[0] == 'src': rel = rel[1:]
        else: return None
    return rel[0] if len(rel) > 1 else ''
def inner_target(mod, src_dir, path):
    first = path.split('/')[0]
    if mod.startswith('libs/'):
        own = os.path.basename(mod)
        inc_root = os.path.join(root, mod, 'include')
        for cand in (os.path.join(inc_root, path), os.path.join(root, mod, 'src', path), os.path.join(src_dir, path)):
            if os.path.exists(cand): return inner_folder(mod, os.path.normpath(cand))
        return None
    top = mod.split('/')[-1]
    if path.startswith(top + '/'):
        q = path.split('/')[1:]
        return q[0] if len(q) > 1 else ''
    cand = os.path.normpath(os.path.join(src_dir, path))
    if os.path.exists(cand) and cand.startswith(os.path.join(root, mod) + '/'): return inner_folder(mod, cand)
    return None
inner_rows = collections.defaultdict(list)
for l in readme:
    m = re.match(r'^\| `([^`]+)/`', l)
    if not m: continue
    for o in order:
        if m.group(1).startswith(o + '/') and o.startswith(('src/', 'libs/')):
            inner_rows[o].append(m.group(1)[len(o) + 1:].split('/')[0])
inner_bad = []
for mod, rows in sorted(inner_rows.items()):
    rows = list(dict.fromkeys(rows)) + ['']
    iedges = collections.Counter()
    for dp, dn, fn in os.walk(os.path.join(root, mod)):
        if '/tests' in dp or dp.endswith('tests'): continue
        for f in fn:
            if not f.endswith(('.h', '.cpp', '.hpp')): continue
            a = inner_folder(mod, os.path.join(dp, f))
            if a is None: continue
            for line in open(os.path.join(dp, f), errors='replace'):
                g = inc.match(line)
                if not g: continue
                b = inner_target(mod, dp, g.group(1))
                if b is not None and b != a: iedges[(a, b)] += 1
    ipairs = set(iedges)
    iloops = sorted({tuple(sorted(p)) for p in ipairs if (p[1], p[0]) in ipairs})
    print(f"{mod}: folder pairs with includes: {len(ipairs)}; mutual pairs: {len(iloops)}")
    name = lambda f: f + '/' if f else '(top)'
    for a, b in iloops: print(f"  {name(a)} <-> {name(b)}  ({iedges[(a, b)]} / {iedges[(b, a)]})")
    if '-v' in sys.argv:
        for (a, b), n in sorted(iedges.items()): print(f"  {name(a)} -> {name(b)}: {n}")
    if mod in INNER_ORDERED:
        pos = {f: i for i, f in enumerate(rows)}
        unlisted = sorted({f for e in ipairs for f in e if f not in pos})
        wrong = sorted((a, b) for a, b in ipairs if a in pos and b in pos and pos[b] <= pos[a])
        print(f"  folders without a row: {len(unlisted)} {' '.join(unlisted)}; includes against the rows' order: {len(wrong)}")
        for a, b in wrong: print(f"    {name(a)} -> {name(b)}: {iedges[(a, b)]}")
        if unlisted or wrong or iloops: inner_bad.append(mod)


# The two sides of a session stand beside each other: neither includes the other.
SIDES = ('src/client', 'src/server')
def side(mod): return next((x for x in SIDES if mod == x or mod.startswith(x + '/')), None)
across = sorted((a, b, n) for (a, b), n in edges.items() if side(a) and side(b) and side(a) != side(b))
print(f"includes between the two sides ({' and '.join(SIDES)}): {len(across)}")
for a, b, n in across: print(f"  {a} -> {b}: {n}")

# Files that include each other in a loop (any length), outside tests. An include is
# looked for beside the file, then in the include folders of libs/, then under src/
# and the library's own src/.
inc_roots = [os.path.join(root, 'libs', d, 'include') for d in sorted(os.listdir(os.path.join(root, 'libs')))]
for d in sorted(os.listdir(os.path.join(root, 'libs'))):
    if os.path.isdir(os.path.join(root, 'libs', d)):
        inc_roots += [os.path.join(root, 'libs', d, sub, 'include') for sub in sorted(os.listdir(os.path.join(root, 'libs', d)))]
def own_src(path):
    parts = os.path.relpath(path, root).split('/')
    return os.path.join(root, 'libs', parts[1], 'src') if parts[0] == 'libs' and len(parts) > 2 else None
def resolve_file(path, here):
    cands = [os.path.join(os.path.dirname(here), path)] + [os.path.join(r, path) for r in inc_roots]
    cands += [os.path.join(root, 'src', path)] + ([os.path.join(own_src(here), path)] if own_src(here) else [])
    for c in cands:
        if os.path.isfile(c): return os.path.relpath(os.path.normpath(c), root)
    return None
fgraph = collections.defaultdict(set)
for top in ('src', 'libs'):
    for dp, dn, fn in os.walk(os.path.join(root, top)):
        if re.search(r'/tests(/|$)', dp): continue
        for f in fn:
            if not f.endswith(('.h', '.cpp', '.hpp')): continue
            here = os.path.join(dp, f)
            for line in open(here, errors='replace'):
                g = inc.match(line)
                if not g: continue
                t = resolve_file(g.group(1), here)
                if t: fgraph[os.path.relpath(here, root)].add(t)
def strong_components(graph):
    # Tarjan's algorithm without recursion.
    index, low, on, stack, out, counter = {}, {}, set(), [], [], [0]
    for start in sorted(graph):
        if start in index: continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter[0]; counter[0] += 1; stack.append(start); on.add(start)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is None:
                work.pop()
                if work: low[work[-1][0]] = min(low[work[-1][0]], low[v])
                if low[v] == index[v]:
                    comp = []
                    while True:
                        x = stack.pop(); on.discard(x); comp.append(x)
                        if x == v: break
                    if len(comp) > 1 or v in graph.get(v, ()): out.append(sorted(comp))
            elif w not in index:
                index[w] = low[w] = counter[0]; counter[0] += 1; stack.append(w); on.add(w)
                work.append((w, iter(sorted(graph.get(w, ())))))
            elif w in on:
                low[v] = min(low[v], index[w])
    return out
file_loops = strong_components(fgraph)
print(f"files that include each other in a loop: {len(file_loops)}")
for comp in file_loops: print('  ' + ' <-> '.join(comp))

# Links to an aggregate: an INTERFACE library with no headers of its own that gathers
# two or more libraries is for the executables; a library links the parts it uses.
cmake_files = []
for dp, dn, fn in os.walk(root):
    dn[:] = [d for d in dn if not re.match(r'(build.*|\..*|node_modules)$', d)]
    cmake_files += [os.path.join(dp, f) for f in fn if f == 'CMakeLists.txt' or f.endswith('.cmake')]
cmake_text = {p: re.sub(r'#[^\n]*', '', open(p, errors='replace').read()) for p in sorted(cmake_files)}
call = re.compile(r'\b(add_library|add_executable|target_link_libraries|pt_link|target_include_directories'
                  r'|pt_include_root)\(([^)]*)\)')
kinds, gathered, own_headers, links = {}, collections.defaultdict(set), set(), []
for p, text in cmake_text.items():
    for m in call.finditer(text):
        what, args = m.group(1), m.group(2).split()
        if not args: continue
        name = args[0]
        if what == 'add_library': kinds[name] = 'interface' if 'INTERFACE' in args[1:2] else 'library'
        elif what == 'add_executable': kinds[name] = 'executable'
        elif what in ('target_include_directories', 'pt_include_root'): own_headers.add(name)
        else:
            deps = [a for a in args[1:] if a not in ('PUBLIC', 'PRIVATE', 'INTERFACE')]
            links.append((name, deps, os.path.relpath(p, root)))
            gathered[name].update(deps)
# The folder libraries made by the project's functions are libraries too.
for name in layers: kinds.setdefault(name, 'library')
known = set(kinds)
# A list held in a variable (`${PT_TARNOVEL_ALL}`) gathers what the variable holds.
listed = {n for n, deps, _ in links if any(d.startswith('${') for d in deps)}
aggregates = {n for n, k in kinds.items() if k == 'interface' and n not in own_headers
              and (len(gathered[n] & known) >= 2 or n in listed)}
# One aggregate may gather another.
to_aggregate = sorted({(n, d, p) for n, deps, p in links if kinds.get(n) in ('library', 'interface')
                       and n not in aggregates for d in deps if d in aggregates})
print(f"aggregates: {' '.join(sorted(aggregates))}; libraries that link one: {len(to_aggregate)}")
for n, d, p in to_aggregate: print(f"  {n} -> {d} ({p})")

if '--check' in sys.argv and (loops or against or missing or built != table or inner_bad or across or file_loops
                              or to_aggregate):
    sys.exit(1)
