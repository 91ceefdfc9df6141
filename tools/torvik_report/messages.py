"""What the program prints and the statuses it ends with, as torvik-report
reads them: the banner, the usage text and the failure messages."""

BANNER = ("Torvik - file access benchmark  Version 1.0\n"
          "Written Aug'94 by the Torvik authors\n")

# The program's usage text (UsageText in src/options.cpp), shown for help and
# after a command-line fault.
USAGE_TEXT = (
    "\n"
    "Usage :  Torvik DirPath /C:comp /L:length /N /D\n"
    "\n"
    "DirPath is drive and directory specification to test disk access speed\n"
    "\tDefault drive:\\directory is used if omitted\n"
    "/C:comp is optional specification of using data compressibility.\n"
    "\tThis tuning factor is useful to test stacker-like drives\n"
    "\t/C:10 is default value - write random data, compress ratio = 1.0\n"
    "\tthe more comp, the more compressibility (near proportional)\n"
    "/L:length is optional specification of testing file length in kilobytes\n"
    "\t/L:5000 is default 5000 kilobytes length\n"
    "\tdecrease length for slow drives (network, floppies, old harddisks)\n"
    "\tincrease length to test disk speed under huge disk cache\n"
    "/N says that test file will not be killed after test.\n"
    "\tUseful to see compression ratio of this file on stacker-like drive\n"
    "/D times the drive itself, not the system's cache\n"
    "\n"
    "Example :  Torvik D: /C:30 /L:2000\n"
    "  test disk access in current directory of drive D: for highly compressible\n"
    "  data (compress ratio 3.0 on Stacker 3.0) and test file length 2000 kbytes\n")

USAGE_STATUS = 106          # a command-line fault: complaint, then the usage text
TOO_LONG_STATUS = 1         # a formatted text of 1023+ characters: nothing shown (con.h)
BAD_HANDLE_STATUS = 101     # a close refused as an invalid handle
BAD_HANDLE_TEXT = "Bad file descriptor"
CLOSE_FAILED_STATUS = 102   # a close refused for any other reason

# The failure messages and their exit statuses: the message table
# kMessageCodes of src/gen/err.cpp (the status is the low byte of each code),
# less the usage text. messages_test.py checks this copy against it.
MESSAGES = {
    "Assertion failed at '%s' line %d": 122,
    "Too many handles": 202,
    "File %s is too short": 180,
    "Disk full writing file %s": 221,
    "Seek error for %s": 247,
    "Can't create file %s": 9,
    "Bad file name %s": 30,
    "File %s not found": 47,
    "Not enough memory": 36,
    "Not enough MemAreas": 70,
    "MemRelease is faulted": 90,
    "heapcheck detected heap corruption\n": 112,
    "farheapcheck detected farheap corruption\n": 148,
}

# The failures that can leave the test file behind, since they can come once
# the run's create has made it: the statuses of the rows marked kFileLeft in
# the same table (the two close codes and that of an unlisted text among
# them). messages_test.py checks this copy too.
FILE_LEFT_STATUSES = {122, 202, 180, 221, 247, 30, 36, 70, 90, 112, 148,
                      BAD_HANDLE_STATUS, CLOSE_FAILED_STATUS, 255}

# In every message above but the assertion, %s is the name of the test file.
NOT_A_FILE_NAME = {"Assertion failed at '%s' line %d"}
