import { readFileSync } from 'node:fs';

// The entry page runs this file before the application; it must pick the theme the
// same way ThemeService does.
const script = readFileSync('public/theme-init.js', 'utf8');

describe('theme-init.js', () => {
  afterEach(() => {
    localStorage.clear();
    document.documentElement.classList.remove('dark');
    vi.unstubAllGlobals();
  });

  it.each([
    [{}, false, true],
    [{ kelo_theme_mode: 'light', theme: 'dark' }, true, false],
    [{ kelo_theme_mode: 'system', theme: 'light' }, true, true],
    [{ kelo_theme_mode: 'system' }, false, false],
    [{ theme: 'light' }, true, false],
    [{ theme: 'dark' }, false, true],
  ])('with %j stored and a dark system %s, dark is %s', (stored: Record<string, string>, systemDark, dark) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    vi.stubGlobal('matchMedia', (q: string) => ({ matches: systemDark && q.includes('dark'), media: q }));
    new Function(script)();
    expect(document.documentElement.classList.contains('dark')).toBe(dark);
  });
});
