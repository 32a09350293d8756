/*
 * Takes a command through the caller's role, then the camera's control, then the command itself,
 * handed in as a function. Wherever it ends, Run passes through Record once, as refused, failed or
 * done. Record writes the trail entry unless an earlier line already covers a repeated move, which
 * it judges by the last move kept per camera under mutex_.
 */
#include "gateway/access/CameraAccess.h"

#include <string_view>

namespace gateway {
namespace {

// A held move is renewed every second or so: one line in the trail for the
// whole of it, not one per renewal.
constexpr auto kRenewalQuiet = std::chrono::seconds(5);

constexpr std::string_view kPanelPrefix = "panel ";

}  // namespace

// Session 3f9a1c0d77 becomes "panel 3f9a1c0d"; one shorter than eight characters is used whole.
std::string PanelController(const std::string& session) {
    return session.empty() ? std::string() : std::string(kPanelPrefix) + session.substr(0, 8);
}

void CameraAccess::Record(const Caller& caller, const std::string& camera, const Command& command,
                          const std::string& detail, const char* outcome, const std::string& reason,
                          const Moment& now) {
    if (audit_ == nullptr) return;
    if (command.renewed) {
        const std::lock_guard<std::mutex> lock(mutex_);
        LastMove& last = lastMoves_[camera];
        // Compared before last is overwritten. Each renewal moves the time on, so moves at 0, 4
        // and 8 seconds give one line, while a gap of five seconds or more starts another.
        const bool renewal = std::string_view(outcome) == "done" && last.user == caller.user &&
                             last.detail == detail && now.steady - last.at < kRenewalQuiet;
        // A refused or failed move clears the detail, so the next success is written even within
        // the quiet time.
        last = {caller.user, std::string(outcome) == "done" ? detail : std::string(), now.steady};
        if (renewal) return;
    } else if (std::string_view(outcome) == "done") {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Another command carried out, such as a stop, ends the run: the same move straight after
        // it gets its own line.
        lastMoves_.erase(camera);
    }
    AuditEntry entry;
    entry.time = now.wall;
    entry.user = caller.user;
    entry.address = caller.address;
    entry.interface = InterfaceName(caller.interface);
    entry.camera = camera;
    entry.command = detail;
    entry.outcome = outcome;
    entry.reason = reason;
    audit_->Record(entry);
}

Verdict CameraAccess::Run(const Caller& caller, const std::string& camera, const Command& command,
                          const std::string& detail, const std::function<Result()>& run) {
    // Taken once, so the claim and the trail entry share the command's start, however long run
    // takes.
    const Moment now = Moment::Now();
    Verdict verdict;
    const std::string who = caller.user.empty() ? std::string("anonymous") : caller.user;
    if (caller.role < command.needs) {
        verdict.kind = Verdict::Kind::Forbidden;
        verdict.error = who + " (" + RoleName(caller.role) + ") may not " + command.verb;
        Record(caller, camera, command, detail, "refused", verdict.error, now);
        return verdict;
    }
    // Without users, a client with no event socket is everyone: nothing to share.
    const bool shared = !caller.user.empty();
    if (shared && command.claims) {
        // An empty result means control was granted; it is not given back if run then fails.
        if (std::optional<Control> holder =
                arbiter_.Claim(camera, caller.user, caller.priority, now)) {
            verdict.kind = Verdict::Kind::Held;
            verdict.holder = holder;
            const bool panel = holder->user.rfind(kPanelPrefix, 0) == 0;
            verdict.error = camera + " is controlled by " + (panel ? kAnotherPanel : holder->user) +
                            " until " + FormatTime(holder->shownUntil);
            Record(caller, camera, command, detail, "refused", verdict.error, now);
            return verdict;
        }
    } else if (shared) {
        arbiter_.Renew(camera, caller.user, now);
    }
    verdict.result = run();
    if (!verdict.result.ok()) {
        verdict.kind = Verdict::Kind::Failed;
        verdict.error = verdict.result.error;
        Record(caller, camera, command, detail, "failed", verdict.error, now);
        return verdict;
    }
    Record(caller, camera, command, detail, "done", "", now);
    return verdict;
}

}  // namespace gateway
