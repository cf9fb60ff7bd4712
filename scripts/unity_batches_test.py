#!/usr/bin/env python3
"""Checks the grouping of scripts/unity_batches.py on small source folders."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'unity_batches.py')


def batches(files, size=8):
    """Runs the script on {name: text} and returns its batches as lists of names."""
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = os.path.join(root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as out:
                out.write(text)
        result = subprocess.run([sys.executable, SCRIPT, '--root', root, '--size', str(size)] +
                                sorted(files), capture_output=True, text=True, check=True)
    return [line.split(',') for line in result.stdout.splitlines()]


def wrapped(body):
    return '#include <string>\n\nnamespace velmiros::x {\nnamespace {\n\n%s\n}  // namespace\n' \
           '}  // namespace velmiros::x\n' % body


class Grouping(unittest.TestCase):
    def test_files_that_repeat_a_name_are_kept_apart(self):
        cases = [
            ('function', 'std::string render(int n) {\n  return "";\n}\n'),
            ('type', 'struct Holder {\n  int n;\n};\n'),
            ('constant', 'constexpr std::string_view kLog = "a";\n'),
            ('object', 'const base::Logger kLog("a");\n'),
            ('macro-style helper', 'MATCHER(IsEmpty, "") { return arg.empty(); }\n'),
            ('alias to another type', None),
            ('using-declaration against a helper', None),
        ]
        for what, body in cases:
            with self.subTest(what):
                if what == 'alias to another type':
                    first, second = 'using Id = int;\n', 'using Id = long;\n'
                elif what == 'using-declaration against a helper':
                    first, second = 'using text::trim;\n', 'std::string trim(std::string s) {\n}\n'
                else:
                    first = second = body
                got = batches({'a.cpp': wrapped(first), 'b.cpp': wrapped(second),
                               'c.cpp': wrapped('int other_helper() {\n  return 1;\n}\n')})
                self.assertTrue(all(not {'a.cpp', 'b.cpp'} <= set(batch) for batch in got), got)
                self.assertTrue(any('c.cpp' in batch for batch in got), got)

    def test_shared_aliases_indented_members_and_literals_do_not_separate(self):
        got = batches({
            'a.cpp': wrapped('using CB = types::ContentBlock;\nusing namespace std::chrono_literals;'
                             '\nstruct A {\n  int render() const;\n};\n'),
            'b.cpp': wrapped('using CB = types::ContentBlock;\nstruct B {\n  int render() const;'
                             '\n};\nvoid b_helper(int);\n'),
        })
        self.assertEqual(got, [['a.cpp', 'b.cpp']])

    def test_files_that_change_what_follows_stay_alone(self):
        for what, body in [('macro', '#define WIDTH 8\n'),
                           ('using-directive', 'using namespace velmiros::types;\n')]:
            with self.subTest(what):
                got = batches({'a.cpp': body + wrapped('int a_helper();\n'),
                               'b.cpp': wrapped('int b_helper();\n'),
                               'c.cpp': wrapped('int c_helper();\n')})
                self.assertEqual(got, [['b.cpp', 'c.cpp']])

    def test_batches_keep_to_one_folder_and_the_size(self):
        files = {'t%d.cpp' % i: wrapped('int h%d();\n' % i) for i in range(5)}
        files['sub/s.cpp'] = wrapped('int s();\n')
        files['sub/u.cpp'] = wrapped('int u();\n')
        got = batches(files, size=2)
        self.assertEqual(got, [['t0.cpp', 't1.cpp'], ['t2.cpp', 't3.cpp'],
                               ['sub/s.cpp', 'sub/u.cpp']])


if __name__ == '__main__':
    unittest.main()
