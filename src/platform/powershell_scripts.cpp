/*
 * Builds PowerShell source text for listing core processes, finding socket owners and stopping one
 * process; nothing is run here. Each builder passes its lines to one joiner and splices its
 * arguments straight into the text. The two listing scripts print compressed JSON as UTF-8 without
 * a byte order mark, while the stop script reports through its exit status and error text. Each
 * script first turns errors into terminating ones, so that a failed query does not pass for an
 * empty answer.
 */
#include "platform/powershell_scripts.hpp"

#include "framework/codec/base64_rc4.hpp"

namespace velq::platform {
namespace {

// Puts a newline between lines but none after the last: "a" and "b" give "a\nb", and an empty list
// gives an empty string.
std::string join_lines(std::initializer_list<std::string> lines) {
    std::string out;
    bool first = true;
    for (const auto& l : lines) {
        if (!first) out.push_back('\n');
        out += l;
        first = false;
    }
    return out;
}

const std::string kIndent8(8, ' ');
const std::string kIndent12(12, ' ');

}  // namespace

// A parent counts as alive only if it was created no later than the core, because Windows reuses
// process ids: a process started afterwards under the old parent's id must not pass for it. The
// @() and -InputObject keep the result an array, so one core still prints as a one-element list
// and none as [].
std::string core_listing_script() {
    return join_lines({
        "$ErrorActionPreference = 'Stop';",
        kIndent8 + "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false;",
        kIndent8 + "$items = @(Get-CimInstance Win32_Process -Filter \"Name = 'mihomo.exe'\" | ForEach-Object {",
        kIndent12 + "$core = $_;",
        kIndent12 + "$parent = Get-CimInstance Win32_Process -Filter \"ProcessId = $($core.ParentProcessId)\";",
        kIndent12 + "@{ pid = $core.ProcessId; command = $core.CommandLine;",
        std::string(15, ' ') + "parentAlive = ($null -ne $parent -and $parent.CreationDate -le $core.CreationDate) }",
        kIndent8 + "}); ConvertTo-Json -Compress -InputObject $items",
    });
}

std::string socket_owner_script(const std::string& cmdlet, std::uint16_t port, const std::string& address) {
    const std::string& a = address;
    return join_lines({
        "$ErrorActionPreference = 'Stop';",
        kIndent8 + "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false;",
        kIndent8 + "$items = @(" + cmdlet + " | Where-Object { $_.LocalPort -eq " + std::to_string(port) + " -and",
        kIndent12 + "($_.LocalAddress -eq '" + a +
            "' -or $_.LocalAddress -eq '0.0.0.0' -or $_.LocalAddress -eq '::' -or '" + a + "' -eq '0.0.0.0' -or '" + a +
            "' -eq '::') } |",
        kIndent12 + "ForEach-Object { $owner = Get-Process -Id $_.OwningProcess -ErrorAction SilentlyContinue;",
        std::string(16, ' ') +
            "@{pid = [uint32]$_.OwningProcess; name = $(if ($owner) {$owner.ProcessName} else {'Unknown process'})} });",
        kIndent8 + "ConvertTo-Json -Compress -InputObject $items",
    });
}

// The name travels as Base64, mihomo as bWlob21v, so quotes or non-ASCII letters in it cannot
// break the script's quoting. The comparison with the expected name is case-sensitive, the prefix
// test is not. Stop-Process receives the very object that was checked instead of looking the id up
// again, and when no process is found the script does nothing and succeeds.
std::string identity_stop_script(std::uint32_t pid, const std::string& expected_name) {
    return join_lines({
        "$ErrorActionPreference = 'Stop';",
        kIndent8 + "$expected = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('" +
            codec::base64_encode(expected_name) + "'));",
        kIndent8 + "$owner = Get-Process -Id " + std::to_string(pid) + " -ErrorAction SilentlyContinue;",
        kIndent8 + "if ($owner) {",
        kIndent12 + "if ($owner.ProcessName -cne $expected -or $owner.ProcessName -notmatch '^(?i:clash|mihomo)') "
                    "{ throw 'Process identity changed; it was not stopped' };",
        kIndent12 + "Stop-Process -InputObject $owner -Force;",
        kIndent8 + "}",
    });
}

}  // namespace velq::platform
