import { TestBed } from '@angular/core/testing';
import { FakeShell, flush } from '../../testing/fake-shell';
import { DesktopShellService, NOT_IN_SHELL_TEXT } from './desktop-shell.service';
import { KELO_SHELL } from './shell';

function service(shell: FakeShell | undefined): DesktopShellService {
  TestBed.configureTestingModule({ providers: [{ provide: KELO_SHELL, useValue: () => shell }] });
  return TestBed.inject(DesktopShellService);
}

describe('DesktopShellService', () => {
  it.each([
    ['a single path', '/home/u/a.csv', ['/home/u/a.csv']],
    ['a list of paths', ['/a', '/b'], ['/a', '/b']],
    ['entry objects', [{ path: '/a' }, { name: 'x' }, '/b'], ['/a', '/b']],
    ['a cancelled dialog', null, []],
  ])('pickFiles takes %s', async (_name, answer, paths) => {
    const shell = new FakeShell().answer('plugin:dialog|open', answer);
    expect(await service(shell).pickFiles({ title: 'Pick', multiple: true, filters: [{ name: 'CSV', extensions: ['csv'] }] })).toEqual(paths);
    expect(shell.callsOf('plugin:dialog|open')).toEqual([
      { options: { multiple: true, directory: false, filters: [{ name: 'CSV', extensions: ['csv'] }], title: 'Pick' } },
    ]);
  });

  it('readFile decodes the bytes as UTF-8', async () => {
    const bytes = Array.from(new TextEncoder().encode('héllo ✓'));
    const shell = new FakeShell().answer('plugin:fs|read_file', bytes);
    expect(await service(shell).readFile('/a.txt')).toEqual({ content: 'héllo ✓' });
    expect(shell.callsOf('plugin:fs|read_file')).toEqual([{ path: '/a.txt' }]);
  });

  it.each([
    ['the failure text', () => Promise.reject('forbidden path: /etc/passwd'), 'forbidden path: /etc/passwd'],
    ['the fallback for an empty failure', () => Promise.reject(''), 'Read failed'],
  ])('readFile reports %s', async (_name, fn, error) => {
    const shell = new FakeShell().answer('plugin:fs|read_file', fn);
    expect(await service(shell).readFile('/etc/passwd')).toEqual({ error });
  });

  it('works without the shell in a plain browser', async () => {
    const desktop = service(undefined);
    expect(desktop.isInShell).toBe(false);
    await expect(desktop.invoke('get_log_dir')).rejects.toThrow(NOT_IN_SHELL_TEXT);
    expect(await desktop.pickFiles()).toEqual([]);
    expect(await desktop.readFile('/a')).toEqual({ error: NOT_IN_SHELL_TEXT });
    expect(await desktop.applySetupConfig({})).toEqual({ error: NOT_IN_SHELL_TEXT });
    expect((await desktop.getHardwareInfo()).recommended_tier).toBe('lite');
    const unlisten = await desktop.listen('x', () => undefined);
    expect(() => unlisten()).not.toThrow();
  });

  it('drops its deep-link subscriptions on destroy', async () => {
    const shell = new FakeShell();
    const desktop = service(shell);
    const seen: unknown[] = [];
    desktop.onKeloProtocol((e) => seen.push(`early:${e.action}`));
    await flush();
    desktop.onKeloProtocol((e) => seen.push(`late:${e.action}`)); // still subscribing when destroyed
    shell.emit('kelo_protocol', { action: 'connect/return', params: {} });
    desktop.destroy();
    await flush();
    shell.emit('kelo_protocol', { action: 'checkout/success', params: {} });
    expect(seen).toEqual(['early:connect/return', 'late:connect/return']);
    expect(shell.listenerCount('kelo_protocol')).toBe(0);
  });
});
