import { TestBed } from '@angular/core/testing';
import { ThemeService } from './theme.service';

function prefersDark(dark: boolean): void {
  vi.stubGlobal('matchMedia', (q: string) => ({ matches: dark && q.includes('dark'), media: q }));
}

describe('ThemeService', () => {
  afterEach(() => {
    localStorage.clear();
    document.documentElement.classList.remove('dark');
    vi.unstubAllGlobals();
  });

  it.each([
    ['nothing stored', {}, false, true],
    ['mode dark', { kelo_theme_mode: 'dark' }, false, true],
    ['mode light', { kelo_theme_mode: 'light' }, true, false],
    ['mode system, system dark, stored theme light', { kelo_theme_mode: 'system', theme: 'light' }, true, true],
    ['mode system, system light', { kelo_theme_mode: 'system' }, false, false],
    ['no mode, theme light', { theme: 'light' }, true, false],
    ['an unknown value counts as light', { kelo_theme_mode: 'sepia' }, true, false],
  ])('%s', (_name, stored: Record<string, string>, systemDark, dark) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    prefersDark(systemDark);
    TestBed.inject(ThemeService);
    expect(document.documentElement.classList.contains('dark')).toBe(dark);
    expect(localStorage.getItem('theme')).toBe(stored['theme'] ?? null); // nothing written until chosen
  });

  it('setTheme stores and applies the choice', () => {
    prefersDark(false);
    const theme = TestBed.inject(ThemeService);
    theme.setTheme('light');
    expect([localStorage.getItem('theme'), document.documentElement.classList.contains('dark')]).toEqual(['light', false]);
    theme.setTheme('dark');
    expect([localStorage.getItem('theme'), document.documentElement.classList.contains('dark')]).toEqual(['dark', true]);
  });
});
