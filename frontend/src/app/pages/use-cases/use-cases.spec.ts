import { TestBed } from '@angular/core/testing';
import { Router, provideRouter } from '@angular/router';
import { RouterTestingHarness } from '@angular/router/testing';
import { UseCasesPage } from './use-cases';
import { USE_CASES } from './use-cases.data';
import { applyFilters, buildCategories, chatParams } from './use-cases-logic';

describe('template catalogue', () => {
  it('holds 130 templates in 15 categories, 118 naming 98 skills', () => {
    expect(USE_CASES.length).toBe(130);
    const cats = buildCategories(USE_CASES);
    expect(cats.length).toBe(16);
    expect(cats[0]).toMatchObject({ id: 'all', count: 130 });
    expect(cats.find((c) => c.id === 'integrations')!.count).toBe(12);
    const skilled = USE_CASES.filter((u) => u.skill_id);
    expect(skilled.length).toBe(118);
    expect(new Set(skilled.map((u) => u.skill_id)).size).toBe(98);
    expect(new Set(USE_CASES.map((u) => u.id)).size).toBe(130);
    expect(USE_CASES.every((u) => u.prompt.length <= 182)).toBe(true);
    expect(USE_CASES.find((u) => u.id === 'uc_dev_3')!.skill_name).toBe('SQL Helper');
    expect(USE_CASES.find((u) => u.id === 'uc_work_1')!.skill_name).toBe('Standup Writer');
  });

  it('searches title, description and prompt, a trailing blank included', () => {
    const found = applyFilters(USE_CASES, 'all', 'email');
    expect(new Set(found.map((u) => u.category)).size).toBeGreaterThan(2);
    const withBlank = applyFilters(USE_CASES, 'all', 'email ');
    expect(withBlank.every((u) => [u.title, u.description, u.prompt].some((t) => t.toLowerCase().includes('email ')))).toBe(true);
    expect(withBlank.length).toBeLessThan(found.length);
    expect(applyFilters(USE_CASES, 'career', '   ').length).toBe(6);
  });

  it('opens the chat with the prompt, and the skill when there is one', () => {
    const weather = USE_CASES.find((u) => u.id === 'uc_morning_2')!;
    const whatsapp = USE_CASES.find((u) => u.id === 'uc_email_8')!;
    expect(chatParams(weather)).toEqual({ prompt: weather.prompt });
    expect(chatParams(whatsapp)).toEqual({
      prompt: 'Send a WhatsApp message to [contact name] saying: [your message here]',
      skill: 'whatsapp_messenger',
      skillName: 'WhatsApp Messenger',
    });
  });

  it('a row opens the detail, whose Use Template leaves for the chat with the prompt unchanged', async () => {
    TestBed.configureTestingModule({ providers: [provideRouter([{ path: 'kelo-use-cases', component: UseCasesPage }, { path: 'kelo-chat', children: [] }])] });
    const harness = await RouterTestingHarness.create('/kelo-use-cases');
    const el = harness.routeNativeElement as HTMLElement;
    expect(el.querySelector('.template-count')!.textContent).toBe('130 templates');
    // A row is one control named by its title, with "Use" beside it, not inside it.
    const row = el.querySelector('.template-row') as HTMLElement;
    const opener = row.querySelector('.template-open') as HTMLButtonElement;
    expect(row.getAttribute('role')).toBeNull();
    expect(row.hasAttribute('tabindex')).toBe(false);
    expect(opener.tagName).toBe('BUTTON');
    expect(opener.textContent!.trim()).toBe(USE_CASES[0].title);
    expect(opener.querySelector('button')).toBeNull();
    expect(row.querySelector('.use-template')!.closest('.template-open')).toBeNull();
    opener.click();
    harness.detectChanges();
    expect(document.querySelector('.detail-prompt')!.textContent).toBe(USE_CASES[0].prompt);
    (document.querySelector('.use-detail') as HTMLElement).click();
    await harness.fixture.whenStable();
    const tree = TestBed.inject(Router).parseUrl(TestBed.inject(Router).url);
    expect(tree.queryParams).toEqual({ prompt: USE_CASES[0].prompt, skill: 'morning_briefing', skillName: 'Morning Briefing' });
    expect(document.querySelector('.detail-prompt')).toBeNull();
  }, 30_000); // the whole catalogue renders in the DOM emulation: slow on a loaded machine
});
