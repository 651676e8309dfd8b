#!/usr/bin/env python3
"""Writes a page build of realistic make-up for the asset decoding benchmark:
minified-looking script and style sheet text, a licence list, and incompressible
font and image files. Seeded, so every build gets the same bytes.
Usage: make_asset_set.py FOLDER JS CSS LICENCES FONT PNG (sizes in bytes; no licence
list for 0). Touches FOLDER.stamp when done."""
import os, random, sys

out = sys.argv[1]
js_size, css_size, lic_size, font_size, png_size = (int(a) for a in sys.argv[2:7])
rng = random.Random(53)
os.makedirs(os.path.join(out, 'assets'), exist_ok=True)

def write(name, data):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)

def script(size):
    words = ['function', 'return', 'const', 'let', 'if', 'else', 'for', 'null', 'void 0', 'typeof',
             'undefined', 'new', 'this', 'props', 'children', 'className', 'useState', 'useEffect',
             'createElement', 'jsx', 'jsxs', 'Fragment', 'onClick', 'value', 'length', 'push',
             'Object.assign', 'Array.isArray', 'Symbol.for', 'Promise', 'then', 'catch', 'invoke']
    names = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_$')
                     for _ in range(rng.randint(1, 3))) for _ in range(300)]
    texts = ['"' + ''.join(rng.choice('abcdefghilmnoprstuvz ') for _ in range(rng.randint(3, 24))) + '"'
             for _ in range(400)]
    punct = ['(', ')', '{', '}', '=>', ',', ';', '.', '=', '===', '?', ':', '&&', '||', '!', '[', ']', '+']
    def token():
        r = rng.random()
        return (rng.choice(words) if r < 0.25 else rng.choice(names) if r < 0.6 else
                rng.choice(texts) if r < 0.68 else str(rng.randint(0, 4096)) if r < 0.72 else rng.choice(punct))
    # Minified code repeats its phrases: statements from a pool, each with a fresh token or two.
    pool = [[token() for _ in range(rng.randint(4, 14))] for _ in range(2500)]
    parts, n = [], 0
    while n < size:
        phrase = list(rng.choice(pool))
        phrase[rng.randrange(len(phrase))] = token()
        t = ''.join(phrase)
        parts.append(t)
        n += len(t)
    return ''.join(parts).encode()[:size]

def style(size):
    props = ['padding', 'margin', 'width', 'height', 'gap', 'border-radius', 'font-size', 'line-height',
             'color', 'background-color', 'display', 'align-items', 'justify-content', 'opacity']
    values = ['0', '.25rem', '.5rem', '1rem', '1.5rem', '2rem', '100%', 'flex', 'grid', 'center',
              'var(--primary)', 'var(--muted)', 'oklch(53% .2 271)', 'transparent', 'none']
    parts, n = [], 0
    while n < size:
        rule = '.%s-%d{%s}' % (rng.choice(props)[:6], rng.randint(0, 96), ';'.join(
            '%s:%s' % (rng.choice(props), rng.choice(values)) for _ in range(rng.randint(1, 3))))
        parts.append(rule)
        n += len(rule)
    return ''.join(parts).encode()[:size]

def licences(size):
    parts, n = ['export default['], 0
    while n < size:
        e = '{name:"%s",version:"%d.%d.%d",license:"%s",url:"https://example.org/%s"},' % (
            ''.join(rng.choice('abcdefghijklmnopqrstuvwxyz-') for _ in range(rng.randint(3, 16))),
            rng.randint(0, 20), rng.randint(0, 30), rng.randint(0, 40),
            rng.choice(['MIT', 'ISC', 'BSD-3-Clause', 'Apache-2.0', 'MPL-2.0']),
            ''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(8)))
        parts.append(e)
        n += len(e)
    return (''.join(parts) + ']').encode()[:size]

def noise(head, size):
    return head + rng.randbytes(size - len(head))

write('index.html', b'<!doctype html><html lang="it"><head><meta charset="UTF-8" />'
      b'<meta name="viewport" content="width=device-width, initial-scale=1.0" /><title>Pellam-Tarnovel</title>'
      b'<script type="module" crossorigin src="/assets/index-BeNcH0js.js"></script>'
      b'<link rel="stylesheet" crossorigin href="/assets/index-BeNcHcss.css"></head>'
      b'<body><div id="root"></div></body></html>\n')
write('assets/index-BeNcH0js.js', script(js_size))
write('assets/index-BeNcHcss.css', style(css_size))
if lic_size:
    write('assets/licenses-BeNcHlic.js', licences(lic_size))
write('assets/JetBrainsMono-SemiBold-BeNcH600.woff2', noise(b'wOF2', font_size))
write('assets/JetBrainsMono-Bold-BeNcH700.woff2', noise(b'wOF2', font_size))
write('assets/logo-BeNcHpng.png', noise(b'\x89PNG\r\n\x1a\n', png_size))
open(os.path.join(out, '..', os.path.basename(out) + '.stamp'), 'w').close()
