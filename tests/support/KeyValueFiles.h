// Reading the installer's INI-style files the way other programs do, independent of its own parser.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "support/TestSupport.h"

namespace testing_support {

// Sections and pairs of an INI file as Python's configparser reads them, one "[name]" or
// "key=value" line each, in file order.
inline std::string ParseWithConfigparser(const std::string& path) {
    const std::string script =
        "import configparser, sys\n"
        "p = configparser.RawConfigParser(delimiters=('=',), strict=True, empty_lines_in_values=False)\n"
        "p.optionxform = str\n"
        "p.read(sys.argv[1], encoding='utf-8')\n"
        "for s in p.sections():\n"
        "    print('[' + s + ']')\n"
        "    for k, v in p.items(s):\n"
        "        print(k + '=' + v)\n";
    int status = 0;
    std::string out = RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(path) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    return out;
}

// The key=value lines of a desktop entry; later keys of the same name win.
inline std::map<std::string, std::string> ReadDesktopEntry(const std::string& path) {
    std::map<std::string, std::string> values;
    std::istringstream lines(ReadFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

}  // namespace testing_support
