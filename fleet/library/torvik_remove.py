#!/usr/bin/python
"""Ansible module for torvik.yml: removes the test file that a failed run
left, and nothing else.

The file to remove is known by its device and inode, which torvik_run
recorded the moment the run ended. Another run may have started in the
directory since: torvik reuses the file at its name and holds an exclusive
flock on it for the whole run, so a file that is locked belongs to a run and
stays. The module takes that lock itself (without waiting) before it looks
at the name again and removes it; a run that opens the file meanwhile finds
it locked, or once it has the lock finds the name gone, and starts afresh.
What is left is said in reason; leaving a file is no failure.
"""

import errno
import fcntl
import os
import stat

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: torvik_remove
short_description: Remove a run's test file by its identity, unless a run holds it
options:
  path:
    description: The test file's name; a link there is never followed.
    type: path
    required: true
  device:
    description: The device of the file to remove, as torvik_run recorded it.
    type: int
    required: true
  inode:
    description: The inode of the file to remove, as torvik_run recorded it.
    type: int
    required: true
"""


def same_file(info, device, inode):
    return stat.S_ISREG(info.st_mode) and (info.st_dev, info.st_ino) == (device, inode)


def remove(path, device, inode):
    """(removed, reason): whether the file went, and why not when it stayed."""
    try:
        handle = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ENOENT:
            return False, "gone already"
        return False, "cannot open it: %s" % error.strerror
    try:
        if not same_file(os.fstat(handle), device, inode):
            return False, "another file has its name now"
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                return False, "a run holds its lock"
            # A file system that keeps no locks: nobody can hold one.
        try:
            if not same_file(os.lstat(path), device, inode):
                return False, "another file has its name now"
            os.unlink(path)
        except OSError as error:
            return False, "cannot remove it: %s" % error.strerror
        return True, ""
    finally:
        os.close(handle)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            path=dict(type="path", required=True),
            device=dict(type="int", required=True),
            inode=dict(type="int", required=True),
        ),
    )
    params = module.params
    removed, reason = remove(params["path"], params["device"], params["inode"])
    module.exit_json(changed=removed, removed=removed, reason=reason)


if __name__ == "__main__":
    main()
