#!/usr/bin/python
"""Ansible module for torvik.yml: runs one command with its standard output
sent, byte for byte, to a file on the host, and returns its exit status.

The command module would do, but it keeps standard output only as text with
its last line ends taken off, and torvik's output is read to its last byte.
A run that ends with any exit status succeeds: the status is the result,
named status rather than rc, which Ansible would read as a failure when it
is not 0. A status below 0 is the signal that ended the command.

Given watch, it also records what sits at that path the moment the command
has ended: its device and inode when it is a plain file, so that a later
clean-up (torvik_remove) can tell the very file the run left from one that
another run or anybody else put there since.
"""

import os
import stat
import subprocess

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: torvik_run
short_description: Run a command with its standard output saved to a file
options:
  argv:
    description: The program and its arguments; no shell reads them.
    type: list
    elements: str
    required: true
  output:
    description: The file on the host that receives standard output.
    type: path
    required: true
  chdir:
    description: The directory to run in.
    type: path
  timeout:
    description: Seconds after which the command gets SIGTERM (and SIGKILL 30 s
      later if it is still there); 0 for no limit.
    type: int
    default: 0
  watch:
    description: A path whose plain file, if one is there once the command has
      ended, is returned as left (path, device, inode); nothing is followed.
    type: path
"""


def file_at(path):
    """The plain file at path as a dict of path, device and inode, or None."""
    try:
        info = os.lstat(path)
    except OSError:
        return None
    if not stat.S_ISREG(info.st_mode):
        return None
    return dict(path=path, device=info.st_dev, inode=info.st_ino)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            argv=dict(type="list", elements="str", required=True),
            output=dict(type="path", required=True),
            chdir=dict(type="path"),
            timeout=dict(type="int", default=0),
            watch=dict(type="path"),
        ),
    )
    params = module.params
    try:
        with open(params["output"], "wb") as out:
            process = subprocess.Popen(params["argv"], stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.PIPE, cwd=params["chdir"])
            timed_out = False
            try:
                _, stderr = process.communicate(timeout=params["timeout"] or None)
            except subprocess.TimeoutExpired:
                # SIGTERM first: torvik then deletes its own test file (unless
                # /N) and ends by the signal; SIGKILL only if it does not.
                process.terminate()
                try:
                    _, stderr = process.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    process.kill()
                    _, stderr = process.communicate()
                timed_out = True
    except OSError as error:
        module.fail_json(msg="cannot run %s: %s" % (params["argv"][0], error))
    left = file_at(params["watch"]) if params["watch"] else None
    module.exit_json(changed=True, status=process.returncode, timed_out=timed_out,
                     stderr=stderr.decode("utf-8", errors="replace"), left=left)


if __name__ == "__main__":
    main()
