"""Lists a compound file as Python's olefile sees it: the root's class id, then one line per
stream: path (storages joined with '/'), size and SHA-1 of the content, tab-separated."""
import hashlib
import sys

import olefile

with olefile.OleFileIO(sys.argv[1]) as ole:
    print("clsid\t" + ole.root.clsid)
    for path in sorted(ole.listdir(streams=True, storages=False)):
        name = "/".join(path)
        data = ole.openstream(path).read()
        print("%s\t%d\t%s" % (name, len(data), hashlib.sha1(data).hexdigest()))
