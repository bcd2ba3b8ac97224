#pragma once
// The folder the program looks for "mihomo" in, named to the program once before any thread
// starts. What that "mihomo" is changes by replacing the file, never the environment: the
// stand-in core's switches go into the child's environment only.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "scratch.hpp"
#include "standin_process.hpp"

namespace velq::test {

class SidecarDir {
public:
    // A scratch folder holding the build's stand-in core, without switches.
    SidecarDir() : scratch_("velq-sidecar"), folder_(scratch_.path()) { use_standin(); }

    const std::filesystem::path& path() const { return folder_; }

    // The build's stand-in core with `switches` (STANDIN_CORE_*) in its environment.
    void use_standin(const std::map<std::string, std::string>& switches = {}) {
        const std::string core = standin_dir() + "/mihomo";
        if (switches.empty()) {
            std::filesystem::create_symlink(core, staging());
            put_in_place();
            return;
        }
        std::string body;
        for (const auto& [name, value] : switches) body += "export " + name + "=" + quoted(value) + "\n";
        use_script(body + "exec " + quoted(core) + " \"$@\"");
    }

    // A shell script as "mihomo", for behaviour the stand-in has no switch for.
    void use_script(std::string_view body) {
        write_file(staging(), "#!/bin/sh\n" + std::string(body) + "\n");
        ::chmod(staging().c_str(), 0755);
        put_in_place();
    }

    // No "mihomo" at all.
    void remove() { std::filesystem::remove(folder_ / "mihomo"); }

private:
    // The program may start "mihomo" at any moment: it sees the old file or the new one.
    std::filesystem::path staging() const { return folder_ / "mihomo.staged"; }
    void put_in_place() { std::filesystem::rename(staging(), folder_ / "mihomo"); }

    static std::string quoted(std::string_view text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

    ScratchDir scratch_;
    std::filesystem::path folder_;
};

}  // namespace velq::test
