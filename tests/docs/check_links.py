#!/usr/bin/python3
"""Checks that every relative link in the project's Markdown pages resolves.

usage: check_links.py [--self-test] TOP

Looks at TOP/README.md, TOP/docs/*.md and TOP/bench/RESULTS.md. A link
[text](target) or ![alt](target) that is not a web or mail address must name
a file or folder that exists, relative to the page; a #anchor must be a
heading of the page it points to, spelled as GitHub makes heading anchors.
Code (fenced, indented and inline) is not read for links.
"""
import os
import re
import sys
import tempfile

LINK = re.compile(r'!?\[(?:[^\]\[]|\[[^\]]*\])*\]\(([^)\s]+)(?:\s+"[^"]*")?\)')


def prose_lines(text):
    """The page's lines outside code, with inline code taken out."""
    fenced = False
    previous_blank = True
    for number, line in enumerate(text.split('\n'), 1):
        if line.lstrip().startswith('```'):
            fenced = not fenced
            continue
        indented_code = line.startswith('    ') and previous_blank and not line.lstrip().startswith(('-', '*', '|'))
        previous_blank = line.strip() == '' or (indented_code and previous_blank)
        if fenced or indented_code:
            continue
        yield number, re.sub(r'`[^`]*`', '', line)


def anchors(text):
    seen = {}
    result = set()
    for _, line in prose_lines(text):
        m = re.match(r'#{1,6}\s+(.*?)\s*#*\s*$', line)
        if not m:
            continue
        slug = re.sub(r'[^\w\- ]', '', m.group(1).strip().lower()).replace(' ', '-')
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        result.add(slug if count == 0 else f'{slug}-{count}')
    return result


def heading_text(path):
    # Headings are read from the raw text: inline code in a heading still counts.
    with open(path, encoding='utf-8') as f:
        return re.sub(r'`', '', f.read())


def broken_links(page):
    with open(page, encoding='utf-8') as f:
        text = f.read()
    problems = []
    for number, line in prose_lines(text):
        for target in LINK.findall(line):
            if re.match(r'[a-z][a-z0-9+.-]*:', target):
                continue
            path, _, anchor = target.partition('#')
            where = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(where):
                problems.append(f'{page}:{number}: {target}: no such file')
            elif anchor and (os.path.isdir(where) or not where.endswith('.md')):
                problems.append(f'{page}:{number}: {target}: an anchor into something that is not a page')
            elif anchor and anchor not in anchors(heading_text(where)):
                problems.append(f'{page}:{number}: {target}: no heading "{anchor}" there')
    return problems


def pages(top):
    found = [os.path.join(top, 'README.md'), os.path.join(top, 'bench', 'RESULTS.md')]
    docs = os.path.join(top, 'docs')
    found += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith('.md'))
    return [p for p in found if os.path.exists(p)]


def self_test():
    """The checker itself finds what it must find, and nothing else."""
    with tempfile.TemporaryDirectory() as top:
        os.mkdir(os.path.join(top, 'docs'))
        with open(os.path.join(top, 'docs', 'a.md'), 'w', encoding='utf-8') as f:
            f.write('# Page A\n\n## The `port` list (COM1)\n\n## Twice\n\n## Twice\n')
        with open(os.path.join(top, 'README.md'), 'w', encoding='utf-8') as f:
            f.write('\n'.join([
                '# Top',
                '[good](docs/a.md) [good](docs/a.md#the-port-list-com1) [good](docs/a.md#twice-1)',
                '[good](#top) [web](https://example.org/x) ![pic](docs/a.md)',
                '`[in code](nowhere.md)`',
                '',
                '    [indented code](nowhere.md)',
                '',
                '```',
                '[fenced](nowhere.md)',
                '```',
                '[bad file](docs/b.md)',
                '[bad anchor](docs/a.md#no-such)',
                '[bad own anchor](#nowhere)',
            ]) + '\n')
        found = broken_links(os.path.join(top, 'README.md'))
        expected = ['docs/b.md: no such file', 'docs/a.md#no-such: no heading', '#nowhere: no heading']
        for want in expected:
            if not any(want in p for p in found):
                sys.exit(f'self-test: the checker missed "{want}": {found}')
        if len(found) != len(expected):
            sys.exit(f'self-test: the checker reported more than the broken links: {found}')


def main(argv):
    if argv[:1] == ['--self-test']:
        self_test()
        argv = argv[1:]
    if len(argv) != 1:
        sys.exit(__doc__)
    problems = [p for page in pages(argv[0]) for p in broken_links(page)]
    for p in problems:
        print(p)
    if problems:
        sys.exit(1)
    print(f'{len(pages(argv[0]))} pages, every link resolves')


if __name__ == '__main__':
    main(sys.argv[1:])
