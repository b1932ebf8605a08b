import { Injectable, inject } from '@angular/core';
import { Observable } from 'rxjs';
import { BridgeService, RpcResponse } from '../core/bridge.service';
import { DesktopShellService } from '../core/desktop-shell.service';
import { rpcAnswer } from './rpc-wait';

/** The developer's payout account at the payment provider, through the cloud account commands. */
@Injectable({ providedIn: 'root' })
export class PayoutsService {
  private readonly bridge = inject(BridgeService);
  private readonly shell = inject(DesktopShellService);

  balance(): Observable<RpcResponse> {
    return rpcAnswer(this.bridge, 'connect_balance');
  }

  history(): Observable<RpcResponse> {
    return rpcAnswer(this.bridge, 'payout_history');
  }

  status(): Observable<RpcResponse> {
    return rpcAnswer(this.bridge, 'connect_status');
  }

  onboard(): Observable<RpcResponse> {
    return rpcAnswer(this.bridge, 'connect_onboard');
  }

  dashboard(): Observable<RpcResponse> {
    return rpcAnswer(this.bridge, 'connect_dashboard');
  }

  withdraw(amountCents: number): Observable<RpcResponse> {
    return rpcAnswer(this.bridge, 'connect_withdraw', { amount_cents: amountCents });
  }

  /** Asks the cloud to refresh the account's status after onboarding; only its settling counts. */
  refresh(): Promise<unknown> {
    return this.shell.invoke('connect_refresh');
  }
}
