#include "engine/sitedb/DatabaseBatch.h"

#include "engine/sitedb/DatabaseBatchRun.h"

namespace {

thread_local TCommitGroupEffects* current = nullptr;

} // namespace

void AfterCommit(std::function<void()> Effect) {
    if (current)
        current->push_back(std::move(Effect));
    else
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
