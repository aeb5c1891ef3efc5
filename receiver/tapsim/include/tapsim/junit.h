// A JUnit XML report of scenario runs, the form CI systems read: one
// testsuite per scenario file, one testcase per case (a file without cases is
// one), a failure element for each failed expectation with its FAILED line,
// an error element for a run that could not go on (status 2, a plug-in's
// crash or hang).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tapsim/scenario.h"

namespace tapsim {

// Text as XML character data and attribute values hold it: the five
// markup characters as entities, and what XML 1.0 cannot hold at all
// (control characters, bytes that are no UTF-8) as the letters \xHH.
std::string xml_text(std::string_view bytes);

// The testsuite element of one scenario file. `r` is what its cases did
// (r.cases in order); `names` are all its cases' names, those after the
// one that stopped the run too (they are skipped); `error` is why the run
// could not go on, empty when it went to its end.
std::string junit_suite(const std::string &file, const RunResult &r,
                        const std::vector<std::string> &names, const std::string &error);

// The whole document around the suites.
std::string junit_document(const std::vector<std::string> &suites);

}  // namespace tapsim
