#include "engine/sitedb/DatabaseBatch.h"

#include "engine/sitedb/DatabaseBatchRun.h"
#include "support/TraceStuff.h"

namespace {

thread_local TCommitGroupEffects* current = nullptr;

} // namespace

void AfterCommit(std::function<void()> Effect) {
    if (current) {
        current->push_back(std::move(Effect));
        return;
    }
    // A reply or hand-over is never seen before the lines that led to it, which a database thread holds.
    TraceWriteHeldLines();
    Effect();
}

bool InCommitGroup() {
    return current != nullptr;
}

void RunAloneIfInGroup() {
    if (current)
        throw TRunAlone{};
}

TCommitGroupScope::TCommitGroupScope(TCommitGroupEffects& Effects) : previous(current) {
    current = &Effects;
}

TCommitGroupScope::~TCommitGroupScope() {
    current = previous;
}
