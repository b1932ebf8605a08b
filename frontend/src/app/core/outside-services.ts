import { InjectionToken } from '@angular/core';
import { findShell } from './shell';

/** Addresses of the outside services that pages reach themselves. */
export interface OutsideServices {
  /** The cloud service; its OAuth relay answers `/oauth/poll`. */
  cloudApiBase: string;
  /** Brand logos by web domain, and the client identifier the service asks for. */
  logoOrigin: string;
  logoClientId: string;
  /** Brand icons by slug. */
  iconOrigin: string;
  tellerSignupUrl: string;
  snaptradeDocsUrl: string;
  /** Where the cloud service receives webhook deliveries. */
  webhookRoot: string;
  /** The maker's web site: terms and privacy pages. */
  makerWebBase: string;
}

export const DEFAULT_OUTSIDE_SERVICES: OutsideServices = {
  cloudApiBase: 'https://api.kelo.ai',
  logoOrigin: 'https://cdn.brandfetch.io',
  logoClientId: '',
  iconOrigin: 'https://cdn.simpleicons.org',
  tellerSignupUrl: 'https://teller.io/signup',
  snaptradeDocsUrl: 'https://docs.snaptrade.com/docs/getting-started',
  webhookRoot: 'https://api.kelo.ai/webhooks',
  makerWebBase: 'https://kelo.ai',
};

/** The names under which the shell's start-up script publishes them (read-only, beside invoke and listen). */
const SHELL_KEYS: Record<keyof OutsideServices, string> = {
  cloudApiBase: 'cloud_api_base',
  logoOrigin: 'logo_origin',
  logoClientId: 'logo_client_id',
  iconOrigin: 'icon_origin',
  tellerSignupUrl: 'teller_signup_url',
  snaptradeDocsUrl: 'snaptrade_docs_url',
  webhookRoot: 'webhook_root',
  makerWebBase: 'maker_web_base',
};

/** The shell's published values over the defaults; a value that is not a text keeps its default. */
export function readOutsideServices(published: unknown): OutsideServices {
  const out = { ...DEFAULT_OUTSIDE_SERVICES };
  if (!published || typeof published !== 'object') return out;
  const src = published as Record<string, unknown>;
  for (const key of Object.keys(SHELL_KEYS) as (keyof OutsideServices)[]) {
    const v = src[SHELL_KEYS[key]];
    if (typeof v !== 'string' || v === '') continue;
    // Addresses are web addresses; anything else keeps its default.
    if (key !== 'logoClientId' && !/^https?:\/\//.test(v)) continue;
    out[key] = v.replace(/\/+$/, '');
  }
  // Without its own setting the webhook root follows the cloud service.
  if (typeof src[SHELL_KEYS.webhookRoot] !== 'string' && typeof src[SHELL_KEYS.cloudApiBase] === 'string') {
    out.webhookRoot = `${out.cloudApiBase}/webhooks`;
  }
  return out;
}

export const OUTSIDE_SERVICES = new InjectionToken<OutsideServices>('OUTSIDE_SERVICES', {
  providedIn: 'root',
  factory: () => readOutsideServices((findShell() as { settings?: unknown } | undefined)?.settings),
});
