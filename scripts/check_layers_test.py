#!/usr/bin/env python3
"""Checks what scripts/check_layers.py says about a library's includes of its own files, on a
small library written into a temporary folder."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_layers.py')


def check_order(files, layers):
    """Runs the check on the libraries `layers` (lowest first) made of {path: text}; returns
    (exit code, output)."""
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as out:
                out.write(text)
        result = subprocess.run([sys.executable, SCRIPT, '--root', root, '--test-library',
                                 'support'] + layers, capture_output=True, text=True)
    return result.returncode, result.stdout


def check(files):
    """The check on one library `lib` made of {path: text}."""
    files = dict(files)
    files.setdefault('lib/CMakeLists.txt', '')
    files.setdefault('lib/include/velmiros/lib/a.hpp', '#pragma once\n')
    return check_order(files, ['lib'])


class SharedIncludePrefix(unittest.TestCase):
    """Two libraries whose headers share `velmiros/run/`: each header's owner is found by its
    folder or, directly below the shared part, by its own name."""
    FILES = {
        'low/CMakeLists.txt': '',
        'low/include/velmiros/run/a/x.hpp': '#pragma once\n',
        'low/include/velmiros/run/top.hpp': '#pragma once\n',
        'low/src/a/x.cpp': '#include "velmiros/run/a/x.hpp"\n#include "velmiros/run/top.hpp"\n',
        'high/CMakeLists.txt': '',
        'high/include/velmiros/run/b/y.hpp': '#pragma once\n',
        'high/src/b/y.cpp': '#include "velmiros/run/a/x.hpp"\n#include "velmiros/run/top.hpp"\n'
                            '#include "velmiros/run/b/y.hpp"\n',
    }

    def test_the_higher_library_includes_the_lower_ones_folders_and_top_headers(self):
        self.assertEqual(check_order(self.FILES, ['low', 'high']), (0, ''))

    def test_a_folder_of_the_higher_library_is_refused_to_the_lower_one(self):
        files = dict(self.FILES)
        files['low/src/a/z.cpp'] = '#include "velmiros/run/b/y.hpp"\n'
        code, output = check_order(files, ['low', 'high'])
        self.assertEqual(code, 1)
        self.assertIn('low/src/a/z.cpp:1: low includes velmiros/run/b/y.hpp of high, a higher '
                      'layer', output)
        self.assertNotIn('low/src/a/x.cpp', output)
        code, output = check_order(self.FILES, ['high', 'low'])
        self.assertEqual(code, 1)
        self.assertIn('high includes velmiros/run/a/x.hpp of low, a higher layer', output)
        self.assertIn('high includes velmiros/run/top.hpp of low, a higher layer', output)
        self.assertNotIn('velmiros/run/b/y.hpp of', output)


class OwnIncludes(unittest.TestCase):
    def test_includes_by_paths_from_the_library_folders_pass(self):
        code, output = check({
            'lib/src/x/y.cpp': '#include "velmiros/lib/a.hpp"\n#include "x/z.hpp"\n'
                               '#include "z.hpp"\n#include <vector>\n',
            'lib/src/x/z.hpp': '#pragma once\n',
            'lib/tests/x/y_test.cpp': '#include "fixture.hpp"\n#include "x/z.hpp"\n',
            'lib/tests/fixture.hpp': '#pragma once\n',
        })
        self.assertEqual((code, output), (0, ''))

    def test_rooms_that_stand_on_each_other_one_way_pass(self):
        # A source and its header are one room, a folder of src/ and its folder of headers are
        # one room, and tests may include rooms on both sides of an arrow.
        code, output = check({
            'lib/include/velmiros/lib/a.hpp': '#pragma once\n#include "velmiros/lib/low/l.hpp"\n',
            'lib/src/a.cpp': '#include "velmiros/lib/a.hpp"\n',
            'lib/include/velmiros/lib/low/l.hpp': '#pragma once\n',
            'lib/src/low/l.cpp': '#include "velmiros/lib/low/l.hpp"\n',
            'lib/src/high/h.cpp': '#include "velmiros/lib/a.hpp"\n#include "high/h.hpp"\n',
            'lib/src/high/h.hpp': '#pragma once\n#include "velmiros/lib/low/l.hpp"\n',
            'lib/tests/low/l_test.cpp': '#include "high/h.hpp"\n#include "velmiros/lib/low/l.hpp"\n',
        })
        self.assertEqual((code, output), (0, ''))

    def test_refusals_name_the_file_and_what_it_does(self):
        cases = [
            ('a path upwards in a source',
             {'lib/src/x/y.cpp': '#include "../z.hpp"\n', 'lib/src/z.hpp': ''},
             'lib/src/x/y.cpp:1: includes ../z.hpp by a path upwards'),
            ('a path upwards in the middle of a test include',
             {'lib/tests/x/y_test.cpp': '#include "x/../fixture.hpp"\n',
              'lib/tests/fixture.hpp': ''},
             'lib/tests/x/y_test.cpp:1: includes x/../fixture.hpp by a path upwards'),
            ('two headers that include each other',
             {'lib/src/p.hpp': '#include "q.hpp"\n', 'lib/src/q.hpp': '#include "p.hpp"\n'},
             'lib: files include each other in a circle: src/p.hpp -> src/q.hpp -> src/p.hpp'),
            ('a circle through a public header',
             {'lib/include/velmiros/lib/a.hpp': '#include "velmiros/lib/b.hpp"\n',
              'lib/include/velmiros/lib/b.hpp': '#include "velmiros/lib/a.hpp"\n'},
             'lib: files include each other in a circle: include/velmiros/lib/a.hpp -> '
             'include/velmiros/lib/b.hpp -> include/velmiros/lib/a.hpp'),
            ('two folders that include each other through different files',
             {'lib/src/p/x.cpp': '#include "velmiros/lib/q/y.hpp"\n',
              'lib/include/velmiros/lib/q/y.hpp': '#pragma once\n',
              'lib/src/q/y.cpp': '#include "velmiros/lib/q/y.hpp"\n#include "p/z.hpp"\n',
              'lib/src/p/z.hpp': '#pragma once\n'},
             'lib: folders include each other in a circle: p/ -> q/ -> p/ '
             '(src/p/x.cpp:1 -> velmiros/lib/q/y.hpp; src/q/y.cpp:2 -> p/z.hpp)'),
            ('a top-level file and two folders in a circle',
             {'lib/include/velmiros/lib/a.hpp': '#pragma once\n#include "velmiros/lib/r/s.hpp"\n',
              'lib/include/velmiros/lib/r/s.hpp': '#pragma once\n#include "velmiros/lib/t/u.hpp"\n',
              'lib/include/velmiros/lib/t/u.hpp': '#pragma once\n',
              'lib/src/t/u.cpp': '#include "velmiros/lib/t/u.hpp"\n#include "velmiros/lib/a.hpp"\n'},
             'lib: folders include each other in a circle: a -> r/ -> t/ -> a '
             '(include/velmiros/lib/a.hpp:2 -> velmiros/lib/r/s.hpp; '
             'include/velmiros/lib/r/s.hpp:2 -> velmiros/lib/t/u.hpp; '
             'src/t/u.cpp:2 -> velmiros/lib/a.hpp)'),
        ]
        for name, files, expected in cases:
            code, output = check(files)
            self.assertEqual(code, 1, name)
            self.assertIn(expected, output, name)


if __name__ == '__main__':
    unittest.main()
