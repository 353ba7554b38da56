/*
 * Runs a batch of JSON documents through an external Python schema checker and turns its printed
 * lines into one verdict per case. The cases go into a JSON file in a fresh temporary folder, a
 * child process reads that file, and its output comes back through a second file there. Failures
 * of the run itself are returned in the result's error text, apart from the verdicts, so a caller
 * must look at ran before trusting the map.
 */
#include "Ravenna/device/NMOS/support/schema_validator.h"

#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace test {
namespace nmos {

namespace {

std::string json_quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

namespace {

// The configured folder, unless the environment names another one for this run.
std::string folder_from(const char* variable, const char* configured) {
    const char* given = std::getenv(variable);
    // An empty variable counts as unset.
    return given != nullptr && *given != '\0' ? given : configured;
}

}  // namespace

std::string schema_folder() { return folder_from("TOVREN_NMOS_SCHEMAS", TOVREN_NMOS_SCHEMAS); }
std::string is05_schema_folder() { return folder_from("TOVREN_NMOS_IS05_SCHEMAS", TOVREN_NMOS_IS05_SCHEMAS); }

bool schemas_present(const std::string& folder) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder passes.
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

schema_run validate(const std::vector<schema_case>& cases) { return validate(cases, schema_folder()); }

schema_run validate(const std::vector<schema_case>& cases, const std::string& schema_dir) {
    schema_run run;
    char dir_template[] = "/tmp/nmos-schema-XXXXXX";
    if (!mkdtemp(dir_template)) {
        run.error = "cannot create a temporary folder";
        return run;
    }
    const std::string dir = dir_template;
    const std::string cases_path = dir + "/cases.json";
    // The inner block closes the stream, so the cases are flushed to disk before the child starts.
    const std::string out_path = dir + "/out.txt";
    {
        std::ofstream out(cases_path, std::ios::binary);
        out << "[";
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (i) out << ",\n";
            // The document goes in unquoted as a JSON value: malformed text in one case spoils the
            // file for all of them.
            out << "{\"name\":" << json_quote(cases[i].name) << ",\"schema\":" << json_quote(cases[i].schema)
                << ",\"document\":" << cases[i].document << "}";
        }
        out << "]\n";
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the open of descriptor 1, so that error messages land in the same file as the
    // verdicts.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string python = "/usr/bin/python3", script = NMOS_SCHEMA_CHECK_SCRIPT, folder = schema_dir;
    char* argv[] = {python.data(), script.data(), folder.data(), const_cast<char*>(cases_path.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Without a started child there is no pid to wait for; status then stays 0, which is why rc is
    // tested again below.
    if (rc == 0) waitpid(pid, &status, 0);
    const std::string output = read_file(out_path);
    std::remove(cases_path.c_str());
    std::remove(out_path.c_str());
    // rmdir removes only an empty folder, so both files go first.
    rmdir(dir.c_str());
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run.error = "schema checker failed (folder " + folder + "): " + output;
        return run;
    }
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("ok ", 0) == 0) {
            run.verdicts[line.substr(3)] = "ok";
        } else if (line.rfind("fail ", 0) == 0) {
            // "fail node: no id" has its colon at 9, giving the name "node" and the reason "no
            // id"; without a colon the whole line is the reason.
            const auto colon = line.find(": ", 5);
            run.verdicts[line.substr(5, colon - 5)] = colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    run.ran = true;
    // Verdicts are keyed by name, so two cases sharing a name also end here as a shortfall.
    if (run.verdicts.size() != cases.size()) {
        run.ran = false;
        run.error = "schema checker gave " + std::to_string(run.verdicts.size()) + " verdicts for " +
                    std::to_string(cases.size()) + " cases: " + output;
    }
    return run;
}

}  // namespace nmos
}  // namespace test
