// The workflow commands: workflows created, listed, deleted, run and their
// run history, over the workflow service.
#include "commands/registry.hpp"
#include "workflows/workflows.hpp"

namespace kelo::commands {

namespace workflow_commands_detail {

using workflows::WorkflowService;

// Fills in what the caller left out: no trigger becomes a JSON null, and no on_error becomes
// "stop". An on_error that is given goes on unchanged, even an empty string, and the steps are not
// examined here, so judging them is left to the service.
Task<Result<json>> workflow_create(WorkflowService& service, std::string name, json steps, std::optional<json> trigger,
                                   std::optional<std::string> on_error) {
  co_return co_await service.create(std::move(name), std::move(steps), std::move(trigger).value_or(json()),
                                    std::move(on_error).value_or("stop"));
}

Task<Result<json>> workflow_list(WorkflowService& service) { co_return co_await service.list(); }

Task<Result<json>> workflow_delete(WorkflowService& service, std::string workflow_id) {
  co_return co_await service.remove(std::move(workflow_id));
}

// Answers with whatever the service's start returns, errors included, and adds nothing of its own.
Task<Result<json>> workflow_run(WorkflowService& service, std::string workflow_id) {
  co_return co_await service.start(std::move(workflow_id));
}

Task<Result<json>> workflow_history(WorkflowService& service, std::string workflow_id) {
  co_return co_await service.history(std::move(workflow_id));
}

}  // namespace workflow_commands_detail

// The names line up with the handlers' parameters, "state" being the service. "trigger" and
// "on_error" belong to the optional parameters of workflow_create, so their defaults are set there
// and not in this table.
void register_workflow_commands(Dispatcher& d) {
  namespace wd = workflow_commands_detail;
  d.add("workflow_create", {"state", "name", "steps", "trigger", "on_error"}, wd::workflow_create);
  d.add("workflow_list", {"state"}, wd::workflow_list);
  d.add("workflow_delete", {"state", "workflow_id"}, wd::workflow_delete);
  d.add("workflow_run", {"state", "workflow_id"}, wd::workflow_run);
  d.add("workflow_history", {"state", "workflow_id"}, wd::workflow_history);
}

}  // namespace kelo::commands
