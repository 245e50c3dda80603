"""The marked command blocks of the documents, so that tests run the
commands as a reader reads them. A block is a fenced code block whose info
string names it and who runs it:

    ```sh id=NAME run=WHO

where WHO is `setup` or `organizer` (.ci/fresh-root runs it in a fresh
Debian root), `e2e` (an end-to-end test here runs it), both of the last two
as `organizer,e2e`, or `none` (it needs what no test machine has: the
server's DNS name, a running systemd, a phone); a ```text id=NAME block
holds what a command block prints."""

import dataclasses
import pathlib

from markdown_it import MarkdownIt

RUNNERS = ("setup", "organizer", "e2e", "none")


@dataclasses.dataclass
class Block:
    language: str
    marks: dict  # {"id": ..., "run": ...}
    text: str
    line: int  # where the fence opens, counted from 1

    @property
    def runners(self):
        return self.marks.get("run", "").split(",") if "run" in self.marks else []


def blocks(path):
    """Every fenced block of the Markdown file `path`, in order."""
    text = pathlib.Path(path).read_text(encoding="utf-8")
    found = []
    for token in MarkdownIt("commonmark").enable("table").parse(text):
        if token.type == "fence":
            language, *words = token.info.split() or [""]
            marks = dict(word.split("=", 1) for word in words if "=" in word)
            found.append(Block(language, marks, token.content, token.map[0] + 1))
    return found


def block(path, name):
    """The text of the one block named `name` in `path`."""
    named = [b for b in blocks(path) if b.marks.get("id") == name]
    assert len(named) == 1, f"{len(named)} blocks id={name} in {path}"
    return named[0].text
