import { TestBed } from '@angular/core/testing';
import { FakeShell, deferred } from '../../../testing/fake-shell';
import { BridgeService } from '../../core/bridge.service';
import { openPage } from '../testing/page-harness';
import { AdminPage } from './admin';
import { Submission, countText } from './admin-logic';

const submission = (over: Partial<Submission> = {}): Submission => ({
  submission_id: 's1',
  skill_id: 'mail-sorter',
  name: 'Mail Sorter',
  version: '1.0.0',
  description: 'Sorts mail',
  category: 'productivity',
  price_cents: 0,
  scan_passed: false,
  scan_result: { violations: [{ severity: 'high', message: 'eval used', line: 3 }, { severity: 'odd', message: 'no line' }] },
  status: 'pending_review',
  ...over,
});

const mount = (shell: FakeShell) => openPage('/admin', [{ path: 'admin', component: AdminPage }], shell);

describe('Admin review page', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [0, '0 submissions'],
    [1, '1 submission'],
    [2, '2 submissions'],
  ])('%i reads %j', (n, text) => expect(countText(n)).toBe(text));

  it('a key of spaces stays on the prompt; a key with spaces is sent as typed', async () => {
    const shell = new FakeShell().answer('admin_list_submissions', { submissions: [submission()] });
    const { el, type, click } = await mount(shell);
    expect(el().querySelector('.submission-count')!.textContent).toBe('0 submissions');
    await type('.admin-key', '   ');
    await click('.enter-key');
    expect(el().querySelector('.key-prompt')).not.toBeNull();
    expect(shell.callsOf('admin_list_submissions')).toEqual([]);

    await type('.admin-key', ' k3y ');
    el().querySelector('.admin-key')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
    await click('.submission-count'); // renders
    expect(shell.callsOf('admin_list_submissions')).toEqual([{ admin_key: ' k3y ', status: 'pending_review', page: 1 }]);
    expect(el().querySelectorAll('.submission-row').length).toBe(1);
    expect(el().querySelector('.submission-count')!.textContent).toBe('1 submission');
  });

  it.each([
    ['pending_review', true],
    ['pending', true],
    ['approved', false],
  ])('a submission with status %s offers the review controls: %s', async (status, offered) => {
    const shell = new FakeShell().answer('admin_list_submissions', { submissions: [submission({ status, reviewer_notes: 'ok by me' })] });
    const { type, click } = await mount(shell);
    await type('.admin-key', 'k');
    await click('.enter-key');
    await click('.submission-row');
    const panel = document.querySelector('.detail-panel')!;
    expect(!!panel.querySelector('.approve')).toBe(offered);
    expect(!!panel.querySelector('.reviewer-notes')).toBe(!offered);
    expect([...panel.querySelectorAll('.violation-text')].map((v) => v.textContent!.replace(/\s+/g, ' ').trim())).toEqual(['eval used (line 3)', 'no line']);
  });

  it('approving sends the notes, shows the message, closes the panel and reloads the list', async () => {
    const shell = new FakeShell()
      .answer('admin_list_submissions', { submissions: [submission()] })
      .answer('admin_review_submission', { ok: true, listing_id: 'l1' });
    const { el, type, click } = await mount(shell);
    await type('.admin-key', 'k');
    await click('.enter-key');
    await click('.submission-row');
    const notes = document.querySelector('.review-notes') as HTMLTextAreaElement;
    notes.value = 'looks fine';
    notes.dispatchEvent(new Event('input'));
    await click('.submission-count');
    (document.querySelector('.approve') as HTMLButtonElement).click();
    await click('.submission-count');
    expect(shell.callsOf('admin_review_submission')).toEqual([{ admin_key: 'k', submission_id: 's1', action: 'approve', notes: 'looks fine' }]);
    expect(el().querySelector('.admin-success')!.textContent).toBe('Approved! Skill is now live.');
    expect(document.querySelector('.detail-panel')).toBeNull();
    expect(shell.callsOf('admin_list_submissions').length).toBe(2);
  });

  it("an outcome with an identifier this page did not send changes nothing: neither its answer nor its error shows", async () => {
    const list = deferred();
    const shell = new FakeShell().answer('admin_list_submissions', () => list.promise).answer('other_command', { submissions: [submission()] });
    const { el, type, click, render } = await mount(shell);
    await type('.admin-key', 'k');
    await click('.enter-key');
    const bridge = TestBed.inject(BridgeService);
    bridge.sendRpc('other_command');
    bridge.sendRpc('missing_command');
    await render();
    expect(el().querySelector('.admin-error')).toBeNull();
    expect(el().querySelector('.list-loading')).not.toBeNull();
    expect(el().querySelectorAll('.submission-row').length).toBe(0);
    list.reject('Not found');
    await render();
    expect(el().querySelector('.admin-error')!.textContent).toBe('Not found');
    expect(el().textContent!.match(/Not found/g)!.length).toBe(1);
    expect(el().querySelector('.list-empty')!.textContent).toContain('No pending submissions');
  });
});
