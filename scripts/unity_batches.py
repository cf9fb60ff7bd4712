#!/usr/bin/env python3
"""Groups the sources of a target into batches (unity files) for the build.

Prints one batch per line, its files (paths relative to --root) separated by commas. Files of
one folder go together, at most --size per batch, and two files that declare the same name at
namespace scope (a function, a type, a constant, an alias to another type) never share a batch,
since they would then share one translation unit. The scan is deliberately coarse: it reads
declarations that start in the first column (namespace contents are not indented here), and a
name it takes for a declaration by mistake only keeps two files apart. A file that defines a
macro or opens a namespace with `using namespace` (literals aside) is left on its own: what it
changes would reach the files after it. Files not printed are compiled on their own.
"""
import argparse
import collections
import os
import re
import sys

SKIP_PREFIXES = (' ', '\t', '}', '/', '*', '#include', '#pragma', '#if', '#endif', '#else',
                 '#elif', 'template', 'namespace {', 'extern "C"', 'public:', 'private:',
                 'protected:')
KEYWORDS = {'if', 'for', 'while', 'switch', 'return', 'sizeof', 'alignof', 'decltype',
            'static_assert', 'noexcept', 'operator', 'main', 'namespace'}
ALIAS = re.compile(r'^(?:using\s+(\w+)\s*=|namespace\s+(\w+)\s*=)\s*(.*?);')
TYPE = re.compile(r'^(?:struct|class|enum\s+class|enum\s+struct|enum|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\b(?!\s*;)')
MACRO_CALL = re.compile(r'^([A-Z][A-Z0-9_]*)\(\s*(\w+)\s*(?:,\s*(\w+))?')
CALL = re.compile(r'\b([A-Za-z_]\w*)\s*\(')
VARIABLE = re.compile(r'^(?:(?:static|inline|constexpr|const|constinit|thread_local)\s+)*'
                      r'[\w:<>,\s\*&]+?[\s\*&](\w+)\s*(?:\[[^\]]*\]\s*)?(?:=|\{|;)')
USING = re.compile(r'^using\s+[\w:]*::(\w+)\s*;')
LITERALS = re.compile(r'^using\s+namespace\s+[\w:]*literals\s*;')


def scan(path):
    """Returns (names, aliases, alone) of one source file."""
    names, aliases = set(), {}
    with open(path, encoding='utf-8', errors='replace') as source:
        for line in source:
            if line.startswith('#define'):
                return names, aliases, True
            if line.startswith('using namespace') and not LITERALS.match(line):
                return names, aliases, True
            if not line.strip() or line.startswith(SKIP_PREFIXES):
                continue
            if line.startswith('using namespace') or line.startswith('namespace '):
                match = ALIAS.match(line)
                if match:
                    aliases[match.group(1) or match.group(2)] = match.group(3).strip()
                continue
            match = ALIAS.match(line)
            if match:
                aliases[match.group(1) or match.group(2)] = match.group(3).strip()
                continue
            match = USING.match(line)
            if match:
                # Another file's helper of this name would take the place of the one meant.
                aliases[match.group(1)] = 'using ' + match.group(0)
                continue
            if line.startswith('using '):
                continue
            match = TYPE.match(line)
            if match:
                names.add(match.group(1))
                continue
            match = MACRO_CALL.match(line)
            if match:
                names.add('%s(%s,%s)' % (match.group(1), match.group(2), match.group(3) or ''))
                continue
            head = line.split('//')[0]
            before_body = re.split(r'[={]', head, maxsplit=1)[0]
            calls = [name for name in CALL.findall(before_body) if name not in KEYWORDS]
            if calls:
                names.add(calls[0])
            match = VARIABLE.match(head)
            if match and match.group(1) not in KEYWORDS:
                names.add(match.group(1))
    return names, aliases, False


def clashes(batch, names, aliases):
    if batch['names'] & names:
        return True
    for name, target in aliases.items():
        if name in batch['names'] or batch['aliases'].get(name, target) != target:
            return True
    return any(name in names for name in batch['aliases'])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    parser.add_argument('--size', type=int, required=True)
    parser.add_argument('files', nargs='*')
    args = parser.parse_args()
    folders = collections.defaultdict(list)
    for relative in sorted(args.files):
        folders[os.path.dirname(relative)].append(relative)
    for folder in sorted(folders):
        batches = []
        for relative in folders[folder]:
            names, aliases, alone = scan(os.path.join(args.root, relative))
            if alone:
                continue
            for batch in batches:
                if len(batch['files']) < args.size and not clashes(batch, names, aliases):
                    break
            else:
                batch = {'files': [], 'names': set(), 'aliases': {}}
                batches.append(batch)
            batch['files'].append(relative)
            batch['names'] |= names
            batch['aliases'].update(aliases)
        for batch in batches:
            if len(batch['files']) > 1:
                print(','.join(batch['files']))
    return 0


if __name__ == '__main__':
    sys.exit(main())
