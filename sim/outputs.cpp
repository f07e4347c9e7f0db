// The reports a run writes.
#include "outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "phone.h"
#include "sim_options.h"

namespace sim {

// Opens without O_TRUNC, so a path that already holds text keeps it until the run empties it; a
// path that cannot be opened goes to cannot() with the option, the path and the errno text.
FILE* open_output(const std::string& option, const std::string& path) {
    // Not emptied here: a run refused later leaves the file as it was.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    FILE* fp = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (fp == nullptr) {
        cannot(option + " " + path + ": cannot open it for writing: " + strerror(errno));
    }
    return fp;
}

bool finish_output(FILE* fp, const std::string& path, const std::string& text) {
    // True only when every byte went out and the flush succeeded; a short fwrite skips the flush.
    bool ok = fwrite(text.data(), 1, text.size(), fp) == text.size() && fflush(fp) == 0;
    // The write's errno is kept so the report names the first failure; fclose's errno replaces it
    // only when the write itself succeeded.
    int err = errno;
    if (fclose(fp) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) fprintf(stderr, "emmc-sim: cannot write %s: %s\n", path.c_str(), strerror(err));
    return ok;
}

std::string calls_text() {
    std::ostringstream out;
    long n = 0;
    // Lines are numbered from 1 in call order, each giving the op, the node, the argument and the
    // result, separated by spaces.
    for (const sim::Call& c : sim::calls()) {
        out << ++n << ' ' << sim::op_name(c.op) << ' ' << sim::node_name(c.node) << ' ' << c.arg
            << ' ' << c.result << '\n';
    }
    return out.str();
}

}  // namespace sim
