import { Injectable } from '@angular/core';

/**
 * The chat conversation kept across page changes. The frame only starts it; the
 * conversation itself arrives with the chat page.
 */
@Injectable({ providedIn: 'root' })
export class ChatStateService {
  private started = false;

  init(): void {
    if (this.started) return;
    this.started = true;
  }
}
