#!/usr/bin/env python3
"""Writes the portable zip: the given files in one folder of the archive.

    make_zip.py out.zip folder-name file...
"""

import os
import sys
import zipfile


def main():
    out, folder, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    partial = out + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        # The folder's own entry, so an unpacker that shows folders shows it
        # even before it has looked inside.
        z.writestr(zipfile.ZipInfo(folder + "/"), b"")
        for path in files:
            z.write(path, folder + "/" + os.path.basename(path))
    os.replace(partial, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
