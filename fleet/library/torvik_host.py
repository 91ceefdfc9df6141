#!/usr/bin/python
"""Ansible module for torvik.yml: what makes one host's results comparable
with another's, and which hosts share one package database.

kernel is uname -r. fs_type and mount_options are those of the mount that
holds dir, as /proc/self/mounts gives them (the mount with the longest mount
point that is dir or a directory above it; of two at one point the later
one, which hides the other), and device is the model of the block device
that holds dir, from /sys, where there is one: a partition's is its disk's;
a file system on no block device (tmpfs, overlay) or a device without a
model (a virtual disk) has none. For a dir that does not exist all three
are empty.

machine names the package database: two hosts with one machine value run
under one kernel (its boot_id) and use the same /var/lib/dpkg (its device
and inode), so that a package installed on one is installed on the other.
"""

import os

from ansible.module_utils.basic import AnsibleModule

DOCUMENTATION = r"""
module: torvik_host
short_description: The kernel, file system and device of a test directory
options:
  dir:
    description: The directory the benchmark will run in.
    type: path
    required: true
"""


def unescape(field):
    """A field of /proc/self/mounts, whose blanks, tabs, line ends and
    backslashes are written as octal escapes."""
    return (field.replace("\\040", " ").replace("\\011", "\t").replace("\\012", "\n")
            .replace("\\134", "\\"))


def mount_of(path):
    """(fs_type, options) of the mount that holds path, or ("", "")."""
    best = ("", "")
    best_length = -1
    try:
        with open("/proc/self/mounts", encoding="utf-8", errors="replace") as mounts:
            lines = mounts.read().splitlines()
    except OSError:
        return best
    for line in lines:
        fields = line.split(" ")
        if len(fields) < 4:
            continue
        point = unescape(fields[1])
        inside = path == point or path.startswith(point.rstrip("/") + "/")
        if inside and len(point) >= best_length:
            best = (fields[2], fields[3])
            best_length = len(point)
    return best


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as text:
            return text.read().strip()
    except OSError:
        return ""


def device_model(path):
    """The model of the block device that holds path, or ""."""
    device = os.stat(path).st_dev
    block = "/sys/dev/block/%d:%d" % (os.major(device), os.minor(device))
    if not os.path.exists(block):
        return ""
    block = os.path.realpath(block)
    for candidate in (block, os.path.dirname(block)):
        model = read_text(os.path.join(candidate, "device", "model"))
        if model:
            return " ".join(model.split())
    return ""


def machine():
    try:
        database = os.stat("/var/lib/dpkg")
    except OSError:
        return ""
    return "%s %d:%d" % (read_text("/proc/sys/kernel/random/boot_id"), database.st_dev,
                         database.st_ino)


def main():
    module = AnsibleModule(argument_spec=dict(dir=dict(type="path", required=True)))
    directory = os.path.realpath(module.params["dir"])
    facts = dict(kernel=os.uname().release, fs_type="", mount_options="", device="",
                 machine=machine())
    if os.path.isdir(directory):
        facts["fs_type"], facts["mount_options"] = mount_of(directory)
        facts["device"] = device_model(directory)
    module.exit_json(changed=False, **facts)


if __name__ == "__main__":
    main()
