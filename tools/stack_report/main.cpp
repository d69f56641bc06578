// stack_report: size and worst-case stack report of the target image.
//
//   stack_report --output FILE [--size-output FILE] [--limit BYTES] DIR...
//
// Reads every .ci and .su file below the given directories, writes the report
// to FILE and to stdout, and exits 1 when the worst case does not fit the
// limit (or cannot be bounded), so the build fails.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "stack_report.h"

namespace {

std::string slurp(const std::filesystem::path &p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char **argv) {
    std::string output;
    std::string size_file;
    std::vector<std::filesystem::path> dirs;
    stack_report::Options options = stack_report::firmware_options();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--output" && i + 1 < argc) {
            output = argv[++i];
        } else if (a == "--size-output" && i + 1 < argc) {
            size_file = argv[++i];
        } else if (a == "--limit" && i + 1 < argc) {
            options.stack_limit = static_cast<std::uint32_t>(std::stoul(argv[++i]));
        } else if (!a.empty() && a[0] == '-') {
            std::cerr
                << "usage: stack_report --output FILE [--size-output FILE] [--limit N] DIR...\n";
            return 2;
        } else {
            dirs.emplace_back(a);
        }
    }
    stack_report::CallGraph graph;
    std::vector<std::filesystem::path> ci, su;
    for (const auto &d : dirs) {
        for (const auto &e : std::filesystem::recursive_directory_iterator(d)) {
            if (e.path().extension() == ".ci") {
                ci.push_back(e.path());
            } else if (e.path().extension() == ".su") {
                su.push_back(e.path());
            }
        }
    }
    std::sort(ci.begin(), ci.end());
    std::sort(su.begin(), su.end());
    for (const auto &p : ci) {
        graph.add_ci(slurp(p));
    }
    for (const auto &p : su) {
        graph.add_su(slurp(p));
    }
    const std::string sizes = size_file.empty() ? "" : stack_report::size_summary(slurp(size_file));
    const auto report = stack_report::analyse(graph, options);
    const std::string text = stack_report::format(report, options, sizes);
    if (report.ok(options.stack_limit)) {
        // The whole report is in the file; the build log gets the figures.
        std::cout << sizes << text.substr(text.rfind("total worst case")) << "report: " << output
                  << "\n";
    } else {
        std::cout << text;
    }
    if (!output.empty()) {
        std::ofstream(output) << text;
    }
    if (ci.empty()) {
        std::cerr << "stack_report: no .ci files found\n";
        return 1;
    }
    return report.ok(options.stack_limit) ? 0 : 1;
}
