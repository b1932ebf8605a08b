import { Injectable, inject } from '@angular/core';
import { BridgeService, RpcResponse } from '../core/bridge.service';
import { sendAndWait } from './rpc-wait';

export const AUTOMATION_WAIT_MS = 5_000;

/** Webhooks and workflows; each call waits for its answer on the bridge, none after 5 s. */
@Injectable({ providedIn: 'root' })
export class AutomationsService {
  private readonly bridge = inject(BridgeService);

  private call(command: string, args: object = {}): Promise<RpcResponse | null> {
    return sendAndWait(this.bridge, command, args, AUTOMATION_WAIT_MS);
  }

  listWebhooks = () => this.call('webhook_list');
  createWebhook = (args: { name: string; skill_id: string; instruction_template: string; secret?: string }) => this.call('webhook_create', args);
  updateWebhook = (hookId: string, enabled: boolean) => this.call('webhook_update', { hook_id: hookId, enabled });
  deleteWebhook = (hookId: string) => this.call('webhook_delete', { hook_id: hookId });
  webhookHistory = (hookId: string) => this.call('webhook_history', { hook_id: hookId });
  listWorkflows = () => this.call('workflow_list');
  createWorkflow = (args: { name: string; steps: unknown[]; trigger: unknown; on_error: string }) => this.call('workflow_create', args);
  deleteWorkflow = (id: string) => this.call('workflow_delete', { workflow_id: id });
  runWorkflow = (id: string) => this.call('workflow_run', { workflow_id: id });
  workflowHistory = (id: string) => this.call('workflow_history', { workflow_id: id });
}
