"""CSV files from people and spreadsheets: rows of cells, or a ``ValueError`` naming the file and
line.

A byte-order mark at the start (spreadsheets write one) is read past, so
the first header cell is its name rather than ``"\\ufeffname"``. A cell
longer than the csv module's field limit, a NUL byte and text that is not
UTF-8 are reported by file and line instead of surfacing as ``_csv.Error``
or a codec traceback.
"""

from __future__ import annotations

import csv
import os
from pathlib import Path
from typing import List, Union

PathLike = Union[str, "os.PathLike[str]"]


class CsvProblem(ValueError):
    """A file the csv reader cannot take; ``line`` (0 when unknown) and ``problem`` for callers
    that name lines their own way."""

    def __init__(self, source: Path, line: int, problem: str) -> None:
        super().__init__(f"{source}, line {line}: {problem}" if line else f"{source}: {problem}")
        self.line = line
        self.problem = problem


def read_rows(path: PathLike) -> List[List[str]]:
    source = Path(path)
    rows: List[List[str]] = []
    with open(source, newline="", encoding="utf-8-sig") as stream:
        reader = csv.reader(stream)
        try:
            for row in reader:
                rows.append(row)
        except csv.Error as error:
            text = str(error)
            if "field larger than field limit" in text:
                text = f"a cell longer than {csv.field_size_limit()} characters"
            # line_num counts the lines read, the faulty one among them.
            raise CsvProblem(source, reader.line_num, text) from None
        except UnicodeDecodeError as error:
            raise CsvProblem(source, 0, f"not UTF-8 text ({error.reason})") from None
    return rows
