import { Injectable } from '@angular/core';

export type Theme = 'light' | 'dark';

/** Same rule as the entry page's theme-init.js, which must stay in step with it. */
export function startupMode(storage: Pick<Storage, 'getItem'>): string {
  return storage.getItem('kelo_theme_mode') || storage.getItem('theme') || 'dark';
}

@Injectable({ providedIn: 'root' })
export class ThemeService {
  private applied: string;

  constructor() {
    const mode = startupMode(localStorage);
    // The system preference is read once; a later change of it waits for the user to choose again.
    this.applied = mode === 'system' ? (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light') : mode;
    this.apply(this.applied);
  }

  get theme(): string {
    return this.applied;
  }

  setTheme(theme: Theme): void {
    localStorage.setItem('theme', theme);
    this.applied = theme;
    this.apply(theme);
  }

  private apply(theme: string): void {
    document.documentElement.classList.toggle('dark', theme === 'dark');
  }
}
