/*
 * Declares one registration function per command area and gathers them in register_all, which
 * fills a single Dispatcher with the whole command set. Each function takes that dispatcher by
 * reference and adds its own names and handlers to it, so the dispatcher is the only thing the
 * areas share here. A new area needs both a declaration and a call in register_all, or its
 * commands are never added by it.
 */
#pragma once
#include "core/dispatcher.hpp"

namespace kelo::commands {

// Every area registers its own commands from its own file.
void register_core_commands(Dispatcher& d);
void register_vault_commands(Dispatcher& d);
void register_firewall_commands(Dispatcher& d);
void register_llm_commands(Dispatcher& d);
void register_settings_commands(Dispatcher& d);
void register_consent_commands(Dispatcher& d);
void register_admin_commands(Dispatcher& d);
void register_task_commands(Dispatcher& d);
void register_memory_commands(Dispatcher& d);
void register_desktop_commands(Dispatcher& d);
void register_schedule_commands(Dispatcher& d);
void register_job_commands(Dispatcher& d);
void register_briefing_commands(Dispatcher& d);
void register_analytics_commands(Dispatcher& d);
void register_teller_commands(Dispatcher& d);
void register_snaptrade_commands(Dispatcher& d);
void register_marketplace_commands(Dispatcher& d);
void register_mcp_commands(Dispatcher& d);
void register_oauth_commands(Dispatcher& d);
// The cloud account's commands; registers the payment and profile commands
// beside them.
void register_cloud_commands(Dispatcher& d);
void register_cloud_payment_commands(Dispatcher& d);
void register_webhook_commands(Dispatcher& d);
void register_workflow_commands(Dispatcher& d);

// Inline because the header is included by several source files, which would otherwise each define
// it. The payment registration is declared above but not called here, since the cloud registration
// brings it in.
inline void register_all(Dispatcher& d) {
  register_core_commands(d);
  register_vault_commands(d);
  register_firewall_commands(d);
  register_llm_commands(d);
  register_settings_commands(d);
  register_consent_commands(d);
  register_admin_commands(d);
  register_task_commands(d);
  register_memory_commands(d);
  register_desktop_commands(d);
  register_schedule_commands(d);
  register_job_commands(d);
  register_briefing_commands(d);
  register_analytics_commands(d);
  register_teller_commands(d);
  register_snaptrade_commands(d);
  register_marketplace_commands(d);
  register_mcp_commands(d);
  register_oauth_commands(d);
  register_cloud_commands(d);
  register_webhook_commands(d);
  register_workflow_commands(d);
}

}  // namespace kelo::commands
