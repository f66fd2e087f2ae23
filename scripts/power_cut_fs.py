#!/usr/bin/python3
"""A file system that keeps only what the weakest POSIX disk promises to keep in a power cut.

Mounted with FUSE, it holds two states of every file and directory: the live one that programs
see, and the durable one that survives a cut. Data (and size) become durable with an fsync or
fdatasync of the file, a mode with an fsync of the file; names (create, mkdir, rename, unlink,
rmdir, symlink) with an fsync of their directory. A name whose file was never flushed survives
as an empty file.

A cut is an unmount: the durable state is written to IMAGE, from which the next mount starts.

Usage: power_cut_fs.py MOUNTPOINT IMAGE [--import DIR]
  --import DIR  start from a copy of DIR, all of it durable, instead of IMAGE
The mount is ready once MOUNTPOINT/.. shows another device; `fusermount -u MOUNTPOINT` cuts.
"""

import errno
import os
import pickle
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations


class Node:
    __slots__ = ("kind", "mode", "data", "children", "target", "mtime", "d_mode", "d_data", "d_children")

    def __init__(self, kind, mode, data=b"", children=None, target=""):
        self.kind = kind  # "f", "d" or "l"
        self.mode = mode
        self.data = bytearray(data)
        self.children = dict(children or {})
        self.target = target
        self.mtime = time.time()
        # What a cut leaves: a file's data and mode, a directory's names.
        self.d_mode = mode
        self.d_data = bytes(data)
        self.d_children = dict(self.children)


def durable_copy(node, seen=()):
    """The tree a cut leaves, from `node` down."""
    copy = Node(node.kind, node.d_mode, node.d_data if node.kind == "f" else b"", target=node.target)
    if node.kind == "d" and id(node) not in seen:
        for name, child in node.d_children.items():
            copy.children[name] = durable_copy(child, seen + (id(node),))
        copy.d_children = dict(copy.children)
    copy.mtime = node.mtime
    return copy


def import_tree(path):
    info = os.lstat(path)
    if stat.S_ISDIR(info.st_mode):
        node = Node("d", stat.S_IMODE(info.st_mode))
        for name in sorted(os.listdir(path)):
            node.children[name] = import_tree(os.path.join(path, name))
        node.d_children = dict(node.children)
    elif stat.S_ISLNK(info.st_mode):
        node = Node("l", 0o777, target=os.readlink(path))
    else:
        with open(path, "rb") as f:
            node = Node("f", stat.S_IMODE(info.st_mode), f.read())
    node.mtime = info.st_mtime
    return node


class PowerCutFs(Operations):
    def __init__(self, root, image):
        self.root = root
        self.image = image
        self._mutex = threading.Lock()
        self.handles = {}
        self.next_handle = 1

    # ---- lookup ----
    def _find(self, path):
        node = self.root
        for part in [p for p in path.split("/") if p]:
            if node.kind != "d" or part not in node.children:
                raise FuseOSError(errno.ENOENT)
            node = node.children[part]
        return node

    def _parent(self, path):
        head, name = os.path.split(path.rstrip("/"))
        parent = self._find(head or "/")
        if parent.kind != "d":
            raise FuseOSError(errno.ENOTDIR)
        return parent, name

    def _handle(self, node):
        fh = self.next_handle
        self.next_handle += 1
        self.handles[fh] = node
        return fh

    def _node(self, path, fh):
        return self.handles.get(fh) if fh else self._find(path)

    # ---- attributes ----
    def getattr(self, path, fh=None):
        with self._mutex:
            node = self._node(path, fh) if fh in self.handles else self._find(path)
            kind = {"f": stat.S_IFREG, "d": stat.S_IFDIR, "l": stat.S_IFLNK}[node.kind]
            size = len(node.data) if node.kind == "f" else len(node.target) if node.kind == "l" else 4096
            return dict(st_mode=kind | node.mode, st_nlink=2 if node.kind == "d" else 1, st_size=size,
                        st_mtime=node.mtime, st_atime=node.mtime, st_ctime=node.mtime, st_uid=os.getuid(),
                        st_gid=os.getgid(), st_blocks=(size + 511) // 512, st_ino=id(node) & 0x7FFFFFFFFFFF)

    def chmod(self, path, mode):
        with self._mutex:
            self._find(path).mode = stat.S_IMODE(mode)

    def chown(self, path, uid, gid):
        pass

    def utimens(self, path, times=None):
        with self._mutex:
            self._find(path).mtime = times[1] if times else time.time()

    def statfs(self, path):
        return dict(f_bsize=4096, f_frsize=4096, f_blocks=1 << 24, f_bfree=1 << 23, f_bavail=1 << 23,
                    f_files=1 << 20, f_ffree=1 << 19, f_favail=1 << 19, f_namemax=255)

    def access(self, path, amode):
        with self._mutex:
            self._find(path)

    # ---- names ----
    def readdir(self, path, fh):
        with self._mutex:
            node = self._find(path)
            return [".", ".."] + list(node.children)

    def create(self, path, mode, fi=None):
        with self._mutex:
            parent, name = self._parent(path)
            if name in parent.children:
                raise FuseOSError(errno.EEXIST)
            node = Node("f", stat.S_IMODE(mode))
            parent.children[name] = node
            parent.mtime = time.time()
            return self._handle(node)

    def mkdir(self, path, mode):
        with self._mutex:
            parent, name = self._parent(path)
            if name in parent.children:
                raise FuseOSError(errno.EEXIST)
            parent.children[name] = Node("d", stat.S_IMODE(mode))

    def symlink(self, target, source):
        with self._mutex:
            parent, name = self._parent(target)
            if name in parent.children:
                raise FuseOSError(errno.EEXIST)
            parent.children[name] = Node("l", 0o777, target=source)

    def readlink(self, path):
        with self._mutex:
            return self._find(path).target

    def unlink(self, path):
        with self._mutex:
            parent, name = self._parent(path)
            node = parent.children.get(name)
            if node is None:
                raise FuseOSError(errno.ENOENT)
            if node.kind == "d":
                raise FuseOSError(errno.EISDIR)
            del parent.children[name]

    def rmdir(self, path):
        with self._mutex:
            parent, name = self._parent(path)
            node = parent.children.get(name)
            if node is None:
                raise FuseOSError(errno.ENOENT)
            if node.kind != "d":
                raise FuseOSError(errno.ENOTDIR)
            if node.children:
                raise FuseOSError(errno.ENOTEMPTY)
            del parent.children[name]

    def rename(self, old, new):
        with self._mutex:
            old_parent, old_name = self._parent(old)
            new_parent, new_name = self._parent(new)
            node = old_parent.children.get(old_name)
            if node is None:
                raise FuseOSError(errno.ENOENT)
            there = new_parent.children.get(new_name)
            if there is not None and there.kind == "d" and (node.kind != "d" or there.children):
                raise FuseOSError(errno.EISDIR if node.kind != "d" else errno.ENOTEMPTY)
            if there is not None and node.kind == "d" and there.kind != "d":
                raise FuseOSError(errno.ENOTDIR)
            del old_parent.children[old_name]
            new_parent.children[new_name] = node

    def link(self, target, source):
        raise FuseOSError(errno.EPERM)

    # ---- data ----
    def open(self, path, flags):
        with self._mutex:
            node = self._find(path)
            if node.kind == "d":
                raise FuseOSError(errno.EISDIR)
            if flags & os.O_TRUNC:
                node.data = bytearray()
            return self._handle(node)

    def read(self, path, size, offset, fh):
        with self._mutex:
            node = self._node(path, fh)
            return bytes(node.data[offset:offset + size])

    def write(self, path, data, offset, fh):
        with self._mutex:
            node = self._node(path, fh)
            if offset > len(node.data):
                node.data.extend(b"\0" * (offset - len(node.data)))
            node.data[offset:offset + len(data)] = data
            node.mtime = time.time()
            return len(data)

    def truncate(self, path, length, fh=None):
        with self._mutex:
            node = self._node(path, fh)
            if length < len(node.data):
                del node.data[length:]
            else:
                node.data.extend(b"\0" * (length - len(node.data)))

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        with self._mutex:
            self.handles.pop(fh, None)
        return 0

    def fsync(self, path, datasync, fh):
        with self._mutex:
            node = self._node(path, fh)
            node.d_data = bytes(node.data)
            if not datasync:
                node.d_mode = node.mode
        return 0

    def opendir(self, path):
        with self._mutex:
            return self._handle(self._find(path))

    def releasedir(self, path, fh):
        with self._mutex:
            self.handles.pop(fh, None)
        return 0

    def fsyncdir(self, path, datasync, fh):
        with self._mutex:
            node = self._node(path, fh)
            node.d_children = dict(node.children)
            if not datasync:
                node.d_mode = node.mode
        return 0

    def destroy(self, path):
        with self._mutex:
            image = durable_copy(self.root)
            with open(self.image + ".new", "wb") as f:
                pickle.dump(image, f)
            os.replace(self.image + ".new", self.image)


def main():
    args = sys.argv[1:]
    if len(args) not in (2, 4) or (len(args) == 4 and args[2] != "--import"):
        sys.exit(__doc__)
    mountpoint, image = args[0], args[1]
    sys.setrecursionlimit(10000)
    if len(args) == 4:
        root = import_tree(args[3])
    else:
        with open(image, "rb") as f:
            root = pickle.load(f)
    FUSE(PowerCutFs(root, image), mountpoint, foreground=True, nothreads=False, big_writes=True,
         max_write=1 << 20, default_permissions=True, attr_timeout=0, entry_timeout=0, negative_timeout=0,
         fsname="power_cut_fs")


if __name__ == "__main__":
    main()
