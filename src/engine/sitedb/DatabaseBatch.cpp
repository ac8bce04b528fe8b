#include "engine/sitedb/DatabaseBatch.h"

#include "engine/sitedb/DatabaseBatchRun.h"
#include "support/TraceStuff.h"

namespace {

thread_local TCommitGroupEffects* currentGroup = nullptr;

} // namespace

void AfterCommit(std::function<void()> Effect) {
    if (currentGroup) {
        currentGroup->push_back(std::move(Effect));
        return;
    }
    // A reply or hand-over is never seen before the lines that led to it, which a database thread holds.
    TraceWriteHeldLines();
    Effect();
}

bool InCommitGroup() {
    return currentGroup != nullptr;
}

void RunAloneIfInGroup() {
    if (currentGroup)
        throw TRunAlone{};
}

TCommitGroupScope::TCommitGroupScope(TCommitGroupEffects& Effects) : previous(currentGroup) {
    currentGroup = &Effects;
}

TCommitGroupScope::~TCommitGroupScope() {
    currentGroup = previous;
}
