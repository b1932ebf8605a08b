import { TestBed } from '@angular/core/testing';
import { FakeShell, flush } from '../../testing/fake-shell';
import { BridgeService } from '../core/bridge.service';
import { KELO_SHELL } from '../core/shell';
import { STARTUP_GATE, StartupGate } from '../core/startup-gate';
import { VAULT_DAMAGED_TITLE, VAULT_LOCKED_TITLE, VaultNoticeService } from '../core/vault-notice.service';
import { VaultNotice } from './vault-notice';

async function start(shell: FakeShell) {
  shell.answer('is_backend_ready', true);
  TestBed.configureTestingModule({
    imports: [VaultNotice],
    providers: [
      { provide: KELO_SHELL, useValue: () => shell },
      { provide: STARTUP_GATE, useValue: new StartupGate(() => shell) },
    ],
  });
  const notice = TestBed.inject(VaultNoticeService);
  notice.init();
  await TestBed.inject(BridgeService).connect();
  const fixture = TestBed.createComponent(VaultNotice);
  const render = async () => {
    await flush();
    fixture.detectChanges();
    await flush();
    fixture.detectChanges();
  };
  await render();
  const el = fixture.nativeElement as HTMLElement;
  const type = async (value: string) => {
    const input = el.querySelector('.vault-passphrase') as HTMLInputElement;
    input.value = value;
    input.dispatchEvent(new Event('input'));
    await render();
  };
  const submit = async () => {
    (el.querySelector('.vault-unlock') as HTMLButtonElement).click();
    await render();
  };
  return { notice, fixture, el, render, type, submit };
}

describe('the locked-vault notice', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('vault_unlock_failed shows it; a wrong passphrase says so, the right one unlocks and the notice closes', async () => {
    vi.useFakeTimers();
    const shell = new FakeShell()
      .answer('startup_status', { ready: true, failed: null, vault_unlock_failed: false })
      .answer('vault_unlock', (a: Record<string, unknown>) => {
        if (a['passphrase'] !== 'right one') return Promise.reject('Wrong passphrase');
        shell.emit('vault_status', { unlocked: true });
        return { unlocked: true };
      });
    const { el, render, type, submit } = await start(shell);
    expect(el.querySelector('.vault-notice')).toBeNull();
    shell.emit('vault_unlock_failed', null);
    await render();
    expect(el.querySelector('.vault-notice-title')!.textContent).toBe(VAULT_LOCKED_TITLE);
    expect(el.querySelector('.vault-notice')!.getAttribute('role')).toBe('alert');

    await submit(); // nothing typed: nothing sent
    expect(el.querySelector('.vault-notice-error')!.textContent).toBe('Enter your vault passphrase.');
    expect(shell.callsOf('vault_unlock')).toEqual([]);

    await type('wrong');
    await submit();
    expect(el.querySelector('.vault-notice-error')!.textContent).toBe('Wrong passphrase');
    expect(el.querySelector('.vault-notice-title')!.textContent).toBe(VAULT_LOCKED_TITLE);

    await type('right one');
    await submit();
    expect(shell.callsOf('vault_unlock')).toEqual([{ passphrase: 'wrong' }, { passphrase: 'right one' }]);
    expect(el.querySelector('.vault-notice-title')!.textContent).toBe('Vault unlocked.');
    expect(el.querySelector('.vault-passphrase')).toBeNull();
    await vi.advanceTimersByTimeAsync(4_000);
    await render();
    expect(el.querySelector('.vault-notice')).toBeNull();
  });

  it.each([
    ['the start-up left it locked and it still is', true, false, true],
    ['the start-up left it locked, since unlocked', true, true, false],
    ['the start-up opened it', false, false, false],
  ])('a page that loads after the event: %s', async (_name, failedAtStart, unlockedNow, shown) => {
    const shell = new FakeShell()
      .answer('startup_status', { ready: true, failed: null, vault_unlock_failed: failedAtStart })
      .answer('vault_status', { initialized: true, unlocked: unlockedNow });
    const { el, render } = await start(shell);
    await render();
    expect(!!el.querySelector('.vault-notice')).toBe(shown);
  });

  it('names the file start-up could not use, also for a page that loads later', async () => {
    const failure = { file: '/home/u/.kelo/.vault_passphrase', reason: 'DPAPI unprotect failed' };
    const shell = new FakeShell()
      .answer('startup_status', { ready: true, failed: null, vault_unlock_failed: true, vault_unlock_failure: failure })
      .answer('vault_status', { initialized: true, unlocked: false });
    const { el, render } = await start(shell);
    await render();
    expect(el.querySelector('.vault-notice-detail')!.textContent).toBe('DPAPI unprotect failed (/home/u/.kelo/.vault_passphrase)');
    expect(el.querySelector('.vault-notice-settings')!.textContent).toBe('Vault settings');
    shell.emit('vault_unlock_failed', { file: '/x/.vault_passphrase', reason: 'Wrong passphrase' });
    await render();
    expect(el.querySelector('.vault-notice-detail')!.textContent).toBe('Wrong passphrase (/x/.vault_passphrase)');
    // A reason that already names the file names it once.
    const named = 'The vault passphrase file /x/.vault_passphrase cannot be opened (not protected data of this system)';
    shell.emit('vault_unlock_failed', { file: '/x/.vault_passphrase', reason: named });
    await render();
    expect(el.querySelector('.vault-notice-detail')!.textContent).toBe(named);
  });

  it('a damaged vault file is said to be damaged, with no way to a reset; a later wrong passphrase is not', async () => {
    const failure = {
      file: '/home/u/.kelo/vault.json',
      reason: 'The vault file /home/u/.kelo/vault.json is damaged (its sealed data does not verify with the right key)',
      damaged: true,
    };
    const shell = new FakeShell()
      .answer('startup_status', { ready: true, failed: null, vault_unlock_failed: true, vault_unlock_failure: failure })
      .answer('vault_status', { initialized: true, unlocked: false });
    const { el, render } = await start(shell);
    await render();
    expect(el.querySelector('.vault-notice-title')!.textContent).toBe(VAULT_DAMAGED_TITLE);
    expect(el.querySelector('.vault-notice-text')!.textContent).toContain('reset nothing');
    expect(el.querySelector('.vault-notice-detail')!.textContent).toContain('vault.json is damaged');
    expect(el.querySelector('.vault-notice-settings')).toBeNull();
    expect(el.querySelector('.vault-notice-text')!.textContent).not.toContain('Vault settings can reset');
    expect(el.querySelector('.vault-passphrase')).not.toBeNull();
    shell.emit('vault_unlock_failed', { file: '/x/.vault_passphrase', reason: 'Wrong passphrase', damaged: false });
    await render();
    expect(el.querySelector('.vault-notice-title')!.textContent).toBe(VAULT_LOCKED_TITLE);
    expect(el.querySelector('.vault-notice-settings')!.textContent).toBe('Vault settings');
    // Both ways out: one's own passphrase, or a reset that deletes what the vault holds.
    const text = el.querySelector('.vault-notice-text')!.textContent!;
    expect(text).toContain('If you set a vault passphrase yourself, enter it here.');
    expect(text).toContain('Vault settings can reset it to a new, empty vault, which deletes what it holds.');
  });

  it('an unlock made elsewhere closes it; dismissing hides it', async () => {
    vi.useFakeTimers();
    const shell = new FakeShell().answer('startup_status', { ready: true, failed: null, vault_unlock_failed: false });
    const { el, render } = await start(shell);
    shell.emit('vault_unlock_failed', null);
    await render();
    shell.emit('vault_status', { unlocked: true });
    await render();
    expect(el.querySelector('.vault-notice-title')!.textContent).toBe('Vault unlocked.');
    shell.emit('vault_unlock_failed', null);
    await render();
    (el.querySelector('.vault-notice-close') as HTMLButtonElement).click();
    await render();
    expect(el.querySelector('.vault-notice')).toBeNull();
  });
});

describe('the start-up warnings beside the vault notice', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => vi.restoreAllMocks());

  it('shows what start-up went on from, as announced and for a page that loads later, until dismissed', async () => {
    const kept = 'The task database /h/.kelo/kelo.db was empty though this data folder was used before: it was kept as /h/.kelo/kelo.db.damaged-1';
    const shell = new FakeShell()
      .answer('startup_status', { ready: true, failed: null, vault_unlock_failed: false, warnings: [kept] })
      .answer('vault_status', { initialized: true, unlocked: true });
    const { el, render } = await start(shell);
    await render();
    expect(el.querySelector('.vault-notice')).toBeNull();
    expect([...el.querySelectorAll('.startup-warning')].map((li) => li.textContent)).toEqual([kept]);
    expect(el.querySelector('.startup-warnings')!.getAttribute('role')).toBe('alert');
    (el.querySelector('.startup-warnings-close') as HTMLButtonElement).click();
    await render();
    expect(el.querySelector('.startup-warnings')).toBeNull();
    const salt = 'The vault file /h/.kelo/vault.json has a damaged salt; it was opened with the salt kept beside it';
    shell.emit('startup_warnings', { warnings: [salt, 'not', 3] });
    await render();
    expect([...el.querySelectorAll('.startup-warning')].map((li) => li.textContent)).toEqual([salt, 'not']);
  });
});
