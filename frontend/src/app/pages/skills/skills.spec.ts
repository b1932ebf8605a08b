import { TestBed } from '@angular/core/testing';
import { Router } from '@angular/router';
import { FakeShell } from '../../../testing/fake-shell';
import { BridgeService } from '../../core/bridge.service';
import { openPage } from '../testing/page-harness';
import { SkillsCatalogPage } from './skills';
import { applyFilters, buildCategories } from './skills-logic';
import { SKILL_CATALOG, durationText } from './skills.data';

describe('skills catalogue', () => {
  it('counts categories in order of first appearance', () => {
    expect(buildCategories(SKILL_CATALOG).map((c) => [c.label, c.count])).toEqual([
      ['All Skills', 6],
      ['Email & Comms', 3],
      ['Documents & Forms', 2],
      ['Data & Automation', 1],
    ]);
  });

  it.each([
    ['documents', 'all', ['form_filler', 'doc_summarizer']],
    ['Documents & Forms', 'all', []],
    ['EMAIL', 'all', ['email_triage', 'email_composer']],
    ['  ', 'documents', ['form_filler', 'doc_summarizer']],
    ['web', 'communication', ['whatsapp_messenger']],
  ])('search %j under %s', (q, cat, ids) => expect(applyFilters(SKILL_CATALOG, cat, q).map((s) => s.id)).toEqual(ids));

  it.each([
    [15, '15m'],
    [60, '1h'],
    [90, '1.5h'],
  ])('%i minutes read %s', (m, text) => expect(durationText(m)).toBe(text));
});

describe('skills page', () => {
  beforeEach(() => vi.spyOn(console, 'log').mockImplementation(() => undefined));
  afterEach(() => vi.restoreAllMocks());

  it('follows q, launches only while connected, and opens the chat with the skill', async () => {
    let ready = false;
    const shell = new FakeShell();
    const { el, render, click, harness } = await openPage('/kelo-skills?q=email', [{ path: 'kelo-skills', component: SkillsCatalogPage }, { path: 'kelo-chat', children: [] }], shell, () => ready);
    expect(el().querySelectorAll('.skill-row').length).toBe(2);
    // The page says which skills it lists and where the installed ones are.
    const scope = el().querySelector('.skills-scope')!;
    expect(scope.textContent).toContain('built into Kelo');
    expect(scope.querySelector('a')!.getAttribute('href')).toBe('/kelo-marketplace/my-skills');
    expect((el().querySelector('.launch') as HTMLButtonElement).disabled).toBe(true);
    (harness.routeDebugElement!.componentInstance as SkillsCatalogPage).launchSkill(SKILL_CATALOG[0]);
    const router = TestBed.inject(Router);
    expect(router.url).toContain('kelo-skills');

    await harness.navigateByUrl('/kelo-skills?q=documents');
    await render();
    expect(el().querySelectorAll('.skill-row').length).toBe(2);
    await harness.navigateByUrl('/kelo-skills');
    await render();
    expect(el().querySelector('.count')!.textContent).toBe('2 skills');

    ready = true;
    shell.emit('backend_ready');
    await render();
    expect(TestBed.inject(BridgeService).connectionStatus).toBe('connected');
    await click('.launch');
    expect(router.url).toBe('/kelo-chat?skill=form_filler&skillName=Smart%20Form%20Fill');
  });
});
