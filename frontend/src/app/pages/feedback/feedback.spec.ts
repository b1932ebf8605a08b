import { FakeShell } from '../../../testing/fake-shell';
import { openPage } from '../testing/page-harness';
import { FeedbackPage } from './feedback';
import { loadBoard, parseTags, relativeDate } from './feedback-logic';
import { FEEDBACK_KEY, FeedbackItem } from './feedback.data';

const stored = (): FeedbackItem[] => JSON.parse(localStorage.getItem(FEEDBACK_KEY) ?? 'null');

describe('feedback rules', () => {
  afterEach(() => localStorage.clear());

  it.each([
    ['missing', null],
    ['unreadable', '{not json'],
    ['an empty list', '[]'],
    ['not a list', '{"a":1}'],
  ])('a %s board is seeded with the six samples and saved', (_name, value) => {
    if (value !== null) localStorage.setItem(FEEDBACK_KEY, value);
    const items = loadBoard(localStorage, Date.parse('2026-01-10T00:00:00Z'));
    expect(items.map((i) => i.id)).toEqual(['b1', 'b2', 'b3', 'f1', 'f2', 'f3']);
    expect(items.every((i) => !i.userVoted)).toBe(true);
    expect(stored().map((i) => i.id)).toEqual(['b1', 'b2', 'b3', 'f1', 'f2', 'f3']);
    expect(items[0].createdAt).toBe('2026-01-05T00:00:00.000Z');
  });

  it('keeps a stored board as it is', () => {
    const mine = [{ id: 'x', type: 'bug', title: 'Mine' }];
    localStorage.setItem(FEEDBACK_KEY, JSON.stringify(mine));
    expect(loadBoard(localStorage, 0)).toEqual(mine);
  });

  it('tags lose one leading "#", empty pieces go, case stays', () => {
    expect(parseTags('#a, , B')).toEqual(['a', 'B']);
    expect(parseTags(' ##x ,,')).toEqual(['#x']);
  });

  it.each([
    [30_000, 'just now'],
    [5 * 60_000, '5m ago'],
    [3 * 3_600_000 + 59 * 60_000, '3h ago'],
    [29 * 86_400_000, '29d ago'],
  ])('%d ms ago reads %j', (ago, text) => {
    const now = Date.parse('2026-03-01T12:00:00Z');
    expect(relativeDate(new Date(now - ago).toISOString(), now)).toBe(text);
  });
});

const mount = () => openPage('/feedback', [{ path: 'feedback', component: FeedbackPage }], new FakeShell());

describe('Bugs & Features page', () => {
  afterEach(() => localStorage.clear());

  const titles = (el: HTMLElement) => [...el.querySelectorAll('.feedback-item')].map((i) => i.getAttribute('data-id'));

  it('a first visit shows the sample bugs by votes and the features in their order', async () => {
    const { el, click } = await mount();
    expect(titles(el())).toEqual(['b1', 'b2', 'b3']);
    expect([...el().querySelectorAll('.vote-count')].map((v) => v.textContent)).toEqual(['24', '18', '11']);
    expect([el().querySelector('.section-bug .count')!.textContent, el().querySelector('.section-feature .count')!.textContent]).toEqual(['3', '3']);
    await click('.section-feature');
    expect(titles(el())).toEqual(['f1', 'f2', 'f3']);
  });

  it('voting twice on an item returns its count and stores each change', async () => {
    const { el, click } = await mount();
    await click('.vote', 1);
    expect(el().querySelectorAll('.vote-count')[1].textContent).toBe('19');
    expect(stored().find((i) => i.id === 'b2')!.userVoted).toBe(true);
    expect(el().querySelector('.item-body')).toBeNull(); // a vote does not open the item
    await click('.vote', 1);
    expect(el().querySelectorAll('.vote-count')[1].textContent).toBe('18');
    expect(stored().find((i) => i.id === 'b2')).toMatchObject({ votes: 18, userVoted: false });
  });

  it('a section switch clears the search and the status filter, and switching back shows everything', async () => {
    const { el, click, type } = await mount();
    await type('.search', 'vault');
    expect(titles(el())).toEqual(['b3']);
    await click('.status-button');
    await click('.status-option', 1); // Open
    expect(el().querySelector('.board-empty')!.textContent).toContain('Try adjusting your filters.');
    await click('.section-feature');
    expect((el().querySelector('.search') as HTMLInputElement).value).toBe('');
    expect(el().querySelector('.status-button')!.textContent!.trim()).toBe('All Status');
    await click('.section-bug');
    expect(titles(el())).toEqual(['b1', 'b2', 'b3']);
  });

  it('a new feature request is stored first, voted, with severity medium that is never shown, and opens', async () => {
    const { el, click, render } = await mount();
    await click('.section-feature');
    await click('.file-item');
    const submit = () => document.querySelector('.submit-item') as HTMLButtonElement;
    expect(submit().disabled).toBe(true);
    const set = async (selector: string, value: string) => {
      const input = document.querySelector(selector) as HTMLInputElement;
      input.value = value;
      input.dispatchEvent(new Event('input'));
      await render();
    };
    await set('.new-title', '  Calendar sync ');
    await set('.new-tags', '#a, , B');
    submit().click();
    await render();
    const saved = stored()[0];
    expect(saved).toMatchObject({ type: 'feature', title: 'Calendar sync', severity: 'medium', tags: ['a', 'B'], status: 'open', votes: 1, userVoted: true, comments: [] });
    expect(saved.id).toMatch(/^[0-9a-f-]{36}$/);
    const shown = el().querySelector(`[data-id="${saved.id}"]`)!;
    expect(shown.querySelector('.item-body')).not.toBeNull();
    expect(shown.textContent).not.toContain('severity');
    await click('.sort-newest');
    expect(titles(el())[0]).toBe(saved.id);
  });
});
