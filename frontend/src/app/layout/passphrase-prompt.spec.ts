import { TestBed } from '@angular/core/testing';
import { FakeShell, flush } from '../../testing/fake-shell';
import { KELO_SHELL } from '../core/shell';
import { PASSPHRASE_EXPIRED_TEXT, PASSPHRASE_PROMPT_TITLE, PassphrasePrompt } from './passphrase-prompt';
import { KEY_REST_MS } from './prompt-clock';

const RIGHT = 'correct horse';

async function mount() {
  const shell = new FakeShell().answer('passphrase_response', (a: Record<string, unknown>) => {
    if (a['passphrase'] === null) return { status: 'cancelled' };
    if (a['passphrase'] !== RIGHT) {
      // The back end asks again, saying why, and rejects the call.
      shell.emit('passphrase_required', { task_id: a['task_id'], tool: 'vault.read', needs: 'vault', error: 'Wrong passphrase', timeout_secs: 120 });
      return Promise.reject('Wrong passphrase');
    }
    shell.emit('vault_status', { unlocked: true });
    return { status: 'unlocked' };
  });
  TestBed.configureTestingModule({ providers: [{ provide: KELO_SHELL, useValue: () => shell }] });
  const fixture = TestBed.createComponent(PassphrasePrompt);
  fixture.detectChanges();
  await flush();
  const el = fixture.nativeElement as HTMLElement;
  const render = async () => {
    await flush();
    fixture.detectChanges();
    await flush();
    fixture.detectChanges();
  };
  let given = 0;
  shell.answer('passphrase_extend', () => (given++ < 1 ? { added_secs: 120, extensions: 0 } : Promise.reject('No more')));
  const ask = async (task_id: string, tool = 'vault.read', timeout_secs = 120) => {
    shell.emit('passphrase_required', { task_id, tool, needs: 'vault', error: null, timeout_secs, extensions: 1 });
    await render();
  };
  const type = async (value: string) => {
    const input = el.querySelector('.task-passphrase') as HTMLInputElement;
    input.value = value;
    input.dispatchEvent(new Event('input'));
    await render();
  };
  const click = async (sel: string) => {
    (el.querySelector(sel) as HTMLButtonElement).click();
    await render();
  };
  return { shell, fixture, el, ask, type, click, render };
}

describe('the vault passphrase prompt of a task', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it('a wrong passphrase keeps it open with the reason; the right one unlocks, and the field never keeps it', async () => {
    const { shell, el, ask, type, click } = await mount();
    await ask('t1', 'teller.list_accounts');
    expect(el.querySelector('h2')!.textContent).toBe(PASSPHRASE_PROMPT_TITLE);
    expect(el.querySelector('.passphrase-tool')!.textContent).toBe('teller.list_accounts');

    await click('.passphrase-unlock'); // nothing typed: nothing sent
    expect(el.querySelector('.passphrase-error')!.textContent).toBe('Enter your vault passphrase.');
    expect(shell.callsOf('passphrase_response')).toEqual([]);

    await type('wrong');
    await click('.passphrase-unlock');
    expect(el.querySelector('.passphrase-error')!.textContent).toBe('Wrong passphrase');
    expect((el.querySelector('.task-passphrase') as HTMLInputElement).value).toBe('');
    expect(el.querySelectorAll('[role="dialog"]').length).toBe(1);

    await type(RIGHT);
    await click('.passphrase-unlock');
    expect(shell.callsOf('passphrase_response')).toEqual([
      { task_id: 't1', passphrase: 'wrong' },
      { task_id: 't1', passphrase: RIGHT },
    ]);
    expect(el.querySelector('[role="dialog"]')).toBeNull();
  });

  it('Cancel and Escape end the task wait; one unlock lets every waiting task go', async () => {
    const { shell, el, fixture, ask, click, render } = await mount();
    await ask('t1');
    await ask('t2');
    await ask('t2'); // the same task once only
    await ask('t3');
    await click('.passphrase-cancel');
    // Escape answers once the keys have rested since the next prompt opened.
    vi.useFakeTimers();
    vi.advanceTimersByTime(KEY_REST_MS);
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await render();
    expect(shell.callsOf('passphrase_response')).toEqual([
      { task_id: 't1', passphrase: null },
      { task_id: 't2', passphrase: null },
    ]);
    // t3 waits; the vault opened elsewhere (the notice, Settings) lets it go too.
    expect(el.querySelector('[role="dialog"]')).not.toBeNull();
    shell.emit('vault_status', { unlocked: true });
    await render();
    fixture.detectChanges();
    expect(el.querySelector('[role="dialog"]')).toBeNull();
    expect(shell.callsOf('passphrase_response').length).toBe(2);
  });

  it('runs out under the typing: the field and what was typed go, the focus stays in the prompt, which says so', async () => {
    vi.useFakeTimers();
    const { shell, el, ask, type, render, click } = await mount();
    const opener = document.createElement('textarea');
    document.body.appendChild(opener);
    opener.focus();
    await ask('t1', 'vault.read', 40);
    expect(el.querySelector('.passphrase-time-left')!.textContent).toContain('Time left to answer: 0:40.');
    const dialog = el.querySelector('[role="dialog"]')!;
    const described = dialog.getAttribute('aria-describedby')!.split(' ').map((id) => document.getElementById(id)!.textContent);
    expect(described[1]).toContain('Time left to answer');
    await vi.advanceTimersByTimeAsync(10_000);
    await render();
    expect(el.querySelector('.passphrase-announce')!.textContent!.trim()).toBe('30 seconds left to answer.');
    await type('correct hor');
    await vi.advanceTimersByTimeAsync(30_000);
    await render();
    expect(el.querySelector('[role="dialog"]')).not.toBeNull();
    expect(el.querySelector('.task-passphrase')).toBeNull();
    expect(el.querySelector('.passphrase-expired')!.textContent).toBe(PASSPHRASE_EXPIRED_TEXT);
    expect(document.activeElement).toBe(el.querySelector('.passphrase-expired'));
    // The rest of the typing, Enter too, lands on the text and sends nothing.
    for (const key of ['s', 'e', 'Enter']) document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
    await render();
    expect(shell.callsOf('passphrase_response')).toEqual([]);
    expect(opener.value).toBe('');
    await click('.passphrase-close');
    expect(el.querySelector('[role="dialog"]')).toBeNull();
    opener.remove();
  });

  it('takes neither Enter nor Escape typed as it opens: the words typed for the chat are not sent as a passphrase', async () => {
    vi.useFakeTimers();
    const { shell, el, ask, type, render } = await mount();
    await ask('t1');
    await type('then go');
    const field = el.querySelector('.task-passphrase') as HTMLInputElement;
    const press = async (key: string) => {
      const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
      // Enter in a form's field that the prompt lets through submits it, as the browser does.
      if (field.dispatchEvent(e) && key === 'Enter') field.form!.requestSubmit();
      await render();
    };
    await press('Enter');
    await press('Escape');
    expect(shell.callsOf('passphrase_response')).toEqual([]);
    expect(el.querySelector('[role="dialog"]')).not.toBeNull();
    vi.advanceTimersByTime(KEY_REST_MS);
    await type(RIGHT);
    vi.advanceTimersByTime(KEY_REST_MS);
    await press('Enter');
    expect(shell.callsOf('passphrase_response')).toEqual([{ task_id: 't1', passphrase: RIGHT }]);
  });

  it("says it ran out when the back end's wait ends first, and gives more time once", async () => {
    const { shell, el, ask, render, click } = await mount();
    await ask('t1');
    await click('.passphrase-more');
    expect(shell.callsOf('passphrase_extend')).toEqual([{ task_id: 't1' }]);
    expect(el.querySelector('.passphrase-time-left')!.textContent).toContain('4:00');
    expect(el.querySelector('.passphrase-more')).toBeNull();
    shell.emit('passphrase_closed', { task_id: 'other', timed_out: true });
    await render();
    expect(el.querySelector('.task-passphrase')).not.toBeNull();
    shell.emit('passphrase_closed', { task_id: 't1', timed_out: true });
    await render();
    expect(el.querySelector('.passphrase-expired')).not.toBeNull();
    // A stop closes it without a word.
    shell.emit('passphrase_closed', { task_id: 't1' });
    await render();
    expect(el.querySelector('[role="dialog"]')).toBeNull();
  });
});
