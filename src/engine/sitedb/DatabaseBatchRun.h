#pragma once
// The database thread's side of a commit group (DatabaseBatch.h).
#include <functional>
#include <vector>

using TCommitGroupEffects = std::vector<std::function<void()>>;

// While it lives, AfterCommit on this thread collects into Effects.
class TCommitGroupScope {
public:
    explicit TCommitGroupScope(TCommitGroupEffects& Effects);
    ~TCommitGroupScope();
    TCommitGroupScope(const TCommitGroupScope&) = delete;
    TCommitGroupScope& operator=(const TCommitGroupScope&) = delete;

private:
    TCommitGroupEffects* previous;
};
