"""torvik-report, the reader of torvik's saved outputs, as a package of one
module a job: messages (what the program prints and its statuses), reader
(an output as a row), tables (the csv, json and md formats), summary
(--summary), compare (--compare), page (--format html), fleet (--fleet) and
cli (the command line). The program tools/torvik-report runs cli.main."""
