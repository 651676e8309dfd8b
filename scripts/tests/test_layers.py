#!/usr/bin/env python3
"""scripts/layers.py --check on a small tree: it passes as laid out, and each fault
of the table below makes it fail with the finding named. The build's own check
(pt_link of cmake/Layers.cmake) on the links of a small project."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
LAYERS = os.path.join(ROOT, 'scripts', 'layers.py')

# Lowest last in the table, first in the layer list; the two sides beside each other.
TREE = {
    'README.md': '''| folder | what it holds |
|---|---|
| `src/` | the start |
| `src/client/` | the controlling side |
| `src/client/start/` | its start |
| `src/client/session/` | its session |
| `src/server/` | the controlled side |
| `src/server/start/` | its start |
| `src/server/core/` | its record |
| `src/media/` | what both sides share |
| `libs/wyq_common/` | transport and configuration |
| `libs/wyq_common/stream/` | the stream |
| `libs/wyq_common/config/` | the configuration |
| `libs/text/` | text helpers |
''',
    'cmake/Layers.cmake': 'set(PT_LAYERS text wyq_config wyq_stream wyq_common media server_core server_start\n'
                          '  client_session client_start tarnovel)\n',
    'CMakeLists.txt': '''add_library(wyq_config STATIC libs/wyq_common/src/config/config.cpp)
target_include_directories(wyq_config PUBLIC libs/wyq_common/include)
add_library(wyq_stream STATIC libs/wyq_common/src/stream/stream.cpp)
# What the executables link.
add_library(wyq_common INTERFACE)
target_link_libraries(wyq_common INTERFACE wyq_config wyq_stream)
# What the tests link: a list held in a variable.
set(ALL_LIBS wyq_common media)
add_library(tarnovel_all INTERFACE)
target_link_libraries(tarnovel_all INTERFACE ${ALL_LIBS})
add_library(media STATIC src/media/audio.cpp)
pt_link(media PUBLIC wyq_stream)
add_executable(media_tests src/media/tests/audio_test.cpp)
target_link_libraries(media_tests PRIVATE media wyq_common)
''',
    'libs/text/include/text/utf8.h': '#pragma once\n',
    'libs/wyq_common/include/wyq_common/config/config.h': '#pragma once\n#include "text/utf8.h"\n',
    'libs/wyq_common/src/config/config.cpp': '#include "wyq_common/config/config.h"\n',
    'libs/wyq_common/include/wyq_common/stream/stream.h': '#pragma once\n#include "wyq_common/config/config.h"\n',
    'libs/wyq_common/src/stream/stream.cpp': '#include "wyq_common/stream/stream.h"\n',
    'src/media/audio.h': '#pragma once\n#include "wyq_common/stream/stream.h"\n',
    'src/media/codec.h': '#pragma once\n',
    'src/media/audio.cpp': '#include "media/audio.h"\n#include "media/codec.h"\n',
    'src/media/tests/audio_test.cpp': '#include "server/core/queues.h"\n',
    'src/server/core/queues.h': '#pragma once\n#include "media/audio.h"\n',
    'src/server/start/start.h': '#pragma once\n#include "server/core/queues.h"\n',
    'src/client/session/session.h': '#pragma once\n#include "media/audio.h"\n',
    'src/client/start/start.h': '#pragma once\n#include "client/session/session.h"\n',
    'src/entry.cpp': '#include "client/start/start.h"\n#include "server/start/start.h"\n',
}

# (what is wrong, the edits: (file, text appended or an (old, new) pair), the line the check prints)
FAULTS = [
    ('a library links an aggregate',
     [('CMakeLists.txt', ('pt_link(media PUBLIC wyq_stream)', 'pt_link(media PUBLIC wyq_common)'))],
     'media -> wyq_common (CMakeLists.txt)'),
    ('a library links an aggregate of a variable\'s list',
     [('CMakeLists.txt', ('pt_link(media PUBLIC wyq_stream)', 'pt_link(media PUBLIC tarnovel_all)'))],
     'media -> tarnovel_all (CMakeLists.txt)'),
    ('two files include each other', [('src/media/codec.h', '#include "media/audio.cpp"\n')],
     'src/media/audio.cpp <-> src/media/codec.h'),
    ('a loop of three files',
     [('src/media/codec.h', '#include "media/audio.h"\n'), ('src/media/audio.h', '#include "media/mixer.h"\n'),
      ('src/media/mixer.h', '#pragma once\n#include "media/codec.h"\n')],
     'src/media/audio.h <-> src/media/codec.h <-> src/media/mixer.h'),
    ('src: a lower folder includes a higher one', [('src/media/audio.h', '#include "server/core/queues.h"\n')],
     'src/media -> src/server/core: 1'),
    ('src/server: a lower folder includes a higher one',
     [('src/server/core/queues.h', '#include "server/start/start.h"\n')], 'core/ -> start/: 1'),
    ('src/client: a lower folder includes a higher one',
     [('src/client/session/session.h', '#include "client/start/start.h"\n')], 'session/ -> start/: 1'),
    ('libs: a lower folder includes a higher one',
     [('libs/text/include/text/utf8.h', '#include "wyq_common/config/config.h"\n')], 'libs/text -> libs/wyq_common: 1'),
    ('libs/wyq_common: a lower folder includes a higher one',
     [('libs/wyq_common/include/wyq_common/config/config.h', '#include "wyq_common/stream/stream.h"\n')],
     'config/ -> stream/: 1'),
    ('the controlling side includes the controlled side',
     [('src/client/session/session.h', '#include "server/core/queues.h"\n')],
     'src/client/session -> src/server/core: 1'),
]


def run_check(tree):
    return subprocess.run([sys.executable, LAYERS, tree, '--check', '-o'], capture_output=True, text=True)


class LayersCheck(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix='layers-')
        self.addCleanup(shutil.rmtree, self.tree)
        for path, text in TREE.items():
            full = os.path.join(self.tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w') as f:
                f.write(text)

    def change(self, path, edit):
        full = os.path.join(self.tree, path)
        text = ''
        if os.path.exists(full):
            with open(full) as f:
                text = f.read()
        if isinstance(edit, tuple):
            self.assertIn(edit[0], text)
            text = text.replace(*edit)
        else:
            text += edit
        with open(full, 'w') as f:
            f.write(text)

    def test_the_tree_as_laid_out_passes(self):
        # The test's own include from media up to the server and the executable's link
        # to the aggregate are allowed.
        r = run_check(self.tree)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn('files that include each other in a loop: 0', r.stdout)
        self.assertIn('aggregates: tarnovel_all wyq_common; libraries that link one: 0', r.stdout)

    def test_each_fault_fails_the_check(self):
        for name, edits, finding in FAULTS:
            with self.subTest(name):
                self.setUp()
                for path, edit in edits:
                    self.change(path, edit)
                r = run_check(self.tree)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(finding, r.stdout)


# (target, library it links, what the configuration says; None: the link is allowed)
LINKS = [
    ('server_core', 'media', None),
    ('client_session', 'wyq_config', None),
    ('media', 'wyq_common', 'media may not link wyq_common: it is an aggregate'),
    ('media', 'tarnovel_all', 'media may not link tarnovel_all: it is an aggregate'),
    ('client_session', 'server_core', 'the two sides of a session stand beside each other'),
    ('server_core', 'client_session', 'client_session is not below server_core in the layout table'),
    ('media', 'server_core', 'server_core is not below media in the layout table'),
]


class PtLink(unittest.TestCase):
    def test_the_build_refuses_the_links_of_the_table(self):
        cmake = shutil.which('cmake')
        if not cmake:
            self.skipTest('no cmake on PATH')
        for target, dep, refusal in LINKS:
            with self.subTest(f'{target} -> {dep}'):
                project = tempfile.mkdtemp(prefix='pt-link-')
                self.addCleanup(shutil.rmtree, project)
                with open(os.path.join(project, 'CMakeLists.txt'), 'w') as f:
                    f.write(f'''cmake_minimum_required(VERSION 3.25)
project(fixture NONE)
include({os.path.join(ROOT, 'cmake', 'Layers.cmake')})
add_library({target} INTERFACE)
add_library({dep} INTERFACE)
pt_link({target} INTERFACE {dep})
''')
                r = subprocess.run([cmake, '-S', project, '-B', os.path.join(project, 'build')],
                                   capture_output=True, text=True)
                if refusal is None:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                else:
                    self.assertNotEqual(r.returncode, 0, r.stdout)
                    self.assertIn(refusal, ' '.join(r.stderr.split()))


if __name__ == '__main__':
    unittest.main()
