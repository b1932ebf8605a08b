import { bootstrapApplication } from '@angular/platform-browser';
import { App } from './app/app';
import { appConfig } from './app/app.config';
import { defaultStartupGate } from './app/core/startup-gate';

// Calls made while the back end starts wait behind the gate; its 30 s limit counts from here.
defaultStartupGate.arm();

bootstrapApplication(App, appConfig).catch((err) => console.error('[App] Start failed', err));
