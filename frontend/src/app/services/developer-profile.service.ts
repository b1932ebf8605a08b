import { Injectable, inject } from '@angular/core';
import { Observable } from 'rxjs';
import { BridgeService, RpcResponse } from '../core/bridge.service';
import { rpcAnswer } from './rpc-wait';

export interface DeveloperProfileUpdate {
  bio: string;
  skills: string[];
  experience: string;
  portfolio_url: string;
  github_url: string;
}

/** The public developer profile kept by the cloud service. */
@Injectable({ providedIn: 'root' })
export class DeveloperProfileService {
  private readonly bridge = inject(BridgeService);

  get(userId: string): Observable<RpcResponse> {
    return rpcAnswer(this.bridge, 'dev_profile_get', { user_id: userId });
  }

  update(profile: DeveloperProfileUpdate): Observable<RpcResponse> {
    return rpcAnswer(this.bridge, 'dev_profile_update', profile);
  }
}
