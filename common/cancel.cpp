/*
 * Keeps each thread's current token; a scope restores the outer one, so nested scopes must end
 * innermost first.
 */
#include "common/cancel.h"

namespace korvan {

namespace {
thread_local const cancel_token* current_token = nullptr;
}  // namespace

cancel_scope::cancel_scope(const cancel_token* token) : outer_(current_token) { current_token = token; }
cancel_scope::~cancel_scope() { current_token = outer_; }

void check_cancel() { check_cancel(current_token); }

}  // namespace korvan
